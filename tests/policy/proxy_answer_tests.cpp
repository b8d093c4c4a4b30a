#include "desktop_overlay/policy/proxy_answer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelmora::test {
namespace {

enum class End {
    ended,        // the answer has ended with its last byte, not before
    open,         // more of it is to come
    until_close,  // it ends only with the connection
};

struct AnswerCase {
    const char* name;
    bool head_request;
    std::string bytes;
    End end;
};

End end_of(const AnswerTracker& tracker) {
    if (tracker.ended()) return End::ended;
    return tracker.until_close() ? End::until_close : End::open;
}

AnswerTracker tracked(bool head_request, const std::vector<std::string>& pieces) {
    AnswerTracker tracker;
    tracker.expect(head_request);
    for (const std::string& piece : pieces) tracker.read(piece);
    return tracker;
}

const std::string LONG_VALUE(2000, 'v');

// The relay passes on the next request of a kept connection, and counts the connection as
// resting, only once the answer before it has ended; where it cannot tell, only the
// connection's end ends it.
TEST(AnswerTracker, TellsWhereAnAnswerEnds) {
    const std::vector<AnswerCase> cases = {
        {"length", false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", End::ended},
        {"length not yet read", false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell", End::open},
        {"empty body", false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", End::ended},
        {"head not yet whole", false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", End::open},
        {"lines ended by LF alone", false, "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", End::ended},
        {"header names in any case, blanks around the value", false,
         "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: \t2 \r\n\r\nok", End::ended},
        {"the same length twice", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
         End::ended},
        {"HTTP/1.0 with a length", false, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", End::ended},
        {"a status line without reason", false, "HTTP/1.1 204\r\n\r\n", End::ended},
        {"a long header that is not one of the framing ones", false,
         "HTTP/1.1 200 OK\r\nSet-Cookie: " + LONG_VALUE + "\r\nContent-Length: 2\r\n\r\nok", End::ended},
        {"chunks", false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1A;x=y\r\n" + std::string(26, 'z') +
             "\r\n0\r\n\r\n",
         End::ended},
        {"chunks with trailers", false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n", End::ended},
        {"chunked after another coding", false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", End::ended},
        {"chunked wins over a length", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", End::ended},
        {"a chunk still streaming", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", End::open},
        {"between chunks", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", End::open},
        {"before the trailers' end", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", End::open},
        {"the answer to a HEAD", true, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", End::ended},
        {"204", false, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", End::ended},
        {"304", false, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", End::ended},
        {"interim answers first", false,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         End::ended},
        {"only an interim answer so far", false, "HTTP/1.1 100 Continue\r\n\r\n", End::open},
        {"no length", false, "HTTP/1.1 200 OK\r\n\r\nstreaming", End::until_close},
        {"another coding last", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
         End::until_close},
        {"a switch of protocols", false, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
         End::until_close},
        {"two lengths", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", End::until_close},
        {"a length that is no number", false, "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", End::until_close},
        {"a length list", false, "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", End::until_close},
        {"a huge length", false, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999\r\n\r\n", End::until_close},
        {"a framing header too long to read", false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: " + LONG_VALUE + ", chunked\r\n\r\n0\r\n\r\n", End::until_close},
        {"not an answer", false, "hello\r\n\r\n", End::until_close},
        {"a status that is no number", false, "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", End::until_close},
        {"a chunk size that is no number", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         End::until_close},
        {"a chunk longer than it said", false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokay\r\n0\r\n\r\n", End::until_close},
        {"more than the answer", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok!", End::until_close},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(end_of(tracked(c.head_request, {c.bytes})), c.end);
        // However the bytes come in pieces: at every split, and one by one.
        for (std::size_t at = 0; at <= c.bytes.size(); ++at) {
            ASSERT_EQ(end_of(tracked(c.head_request, {c.bytes.substr(0, at), c.bytes.substr(at)})), c.end) << at;
        }
        std::vector<std::string> bytes;
        for (const char b : c.bytes) bytes.emplace_back(1, b);
        EXPECT_EQ(end_of(tracked(c.head_request, bytes)), c.end);
        // An answer ends with its last byte, not before.
        if (c.end == End::ended && !c.bytes.empty()) {
            EXPECT_EQ(end_of(tracked(c.head_request, {c.bytes.substr(0, c.bytes.size() - 1)})), End::open);
        }
    }
}

TEST(AnswerTracker, FollowsOneAnswerAfterAnother) {
    AnswerTracker tracker;
    EXPECT_TRUE(tracker.ended());  // nothing asked yet
    tracker.expect(false);
    EXPECT_FALSE(tracker.ended());
    tracker.read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_TRUE(tracker.ended());
    // What the first answer said plays no part in the next.
    tracker.expect(false);
    tracker.read("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab");
    EXPECT_FALSE(tracker.ended());
    tracker.read("c");
    EXPECT_TRUE(tracker.ended());
    tracker.expect(true);
    tracker.read("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
    EXPECT_TRUE(tracker.ended());
    // Bytes that answer no request: nothing after them can be told apart.
    tracker.read("x");
    EXPECT_TRUE(tracker.until_close());
}

}  // namespace
}  // namespace pelmora::test
