#include "desktop_overlay/policy/proxy_request.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelmora::test {
namespace {

// Control bytes shown as \xNN, so that a failing case can be read in the log.
std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '\\') {
            out += c;
        } else {
            constexpr char HEX[] = "0123456789ABCDEF";
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 0xF];
        }
    }
    return out;
}

// Whether the relay admits the request for an origin as written; it keeps the origin split.
bool admits(const ProxyRequest& request, const std::string& origin) {
    const std::optional<FeedEndpoint> feed = feed_endpoint(origin);
    return feed && relay_admits(request, *feed);
}

const std::string GET_LINE = "GET http://127.0.0.1:8080/sim-overlay HTTP/1.1\r\n";
const std::string HOST = "Host: 127.0.0.1:8080\r\n";

// A head with the usual request line, the given header lines and the blank line.
std::string with_headers(const std::string& headers) { return GET_LINE + HOST + headers + "\r\n"; }

struct HeadCase {
    std::string bytes;
    HeadState state;
    std::optional<std::size_t> head_size = std::nullopt;  // for complete heads
    std::uint64_t body_size = 0;
};

void expect_head(const HeadCase& c, std::size_t max_head = MAX_PROXY_HEAD) {
    SCOPED_TRACE(printable(c.bytes));
    const ProxyHead head = parse_proxy_head(c.bytes, max_head);
    ASSERT_EQ(head.state, c.state);
    if (c.state != HeadState::complete) return;
    ASSERT_TRUE(c.head_size.has_value());
    EXPECT_EQ(head.request.head_size, *c.head_size);
    EXPECT_EQ(head.request.body_size, c.body_size);
}

struct CompleteCase {
    std::string head;
    std::string after;  // body and next requests, not part of the head
    std::uint64_t body_size = 0;
};

TEST(ProxyHead, CompleteHeads) {
    const std::vector<CompleteCase> cases = {
        {with_headers(""), ""},
        {"CONNECT feed.example:443 HTTP/1.1\r\nHost: feed.example:443\r\n\r\n", "\x16\x03\x01"},
        {"CONNECT feed.example:443 HTTP/1.0\r\n\r\n", ""},
        {with_headers("Content-Length: 5\r\n"), "hello", 5},
        {with_headers("Content-Length: 5\r\n"), "hello" + with_headers(""), 5},
        {with_headers(""), "\r\n\r\n"},
        // Length spelled in any case, with spaces and tabs around it, repeated with one value.
        {with_headers("content-LENGTH:\t 12 \t\r\n"), "", 12},
        {with_headers("Content-Length: 7\r\nAccept: */*\r\ncontent-length: 7\r\n"), "", 7},
        {with_headers("Content-Length:0\r\n"), ""},
        {with_headers("Content-Length: 007\r\n"), "", 7},
        {with_headers("Content-Length: 9007199254740992\r\n"), "", std::uint64_t{1} << 53},
        // Empty values and non-ASCII text in values are fine: the relay does not read them.
        {with_headers("X-Empty:\r\nX-Text: caf\xC3\xA9\r\n"), ""},
    };
    for (const CompleteCase& c : cases)
        expect_head({c.head + c.after, HeadState::complete, c.head.size(), c.body_size});
}

TEST(ProxyHead, CompleteHeadKeepsMethodAndTarget) {
    const ProxyHead head = parse_proxy_head("CONNECT Feed.Example:443 HTTP/1.1\r\nHost: x\r\n\r\nTLS bytes");
    ASSERT_EQ(head.state, HeadState::complete);
    EXPECT_EQ(head.request.method, "CONNECT");
    EXPECT_EQ(head.request.target, "Feed.Example:443");
}

TEST(ProxyHead, KeepsTheHost) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {GET_LINE + "\r\n", std::nullopt},
        {GET_LINE + HOST + "\r\n", "127.0.0.1:8080"},
        {GET_LINE + "hOST:\t Feed.Example:80 \t\r\nAccept: */*\r\n\r\n", "Feed.Example:80"},
        {GET_LINE + "Host:\r\n\r\n", ""},
        {GET_LINE + "X-Host: a\r\nHosts: b\r\nX-A: Host: c\r\n\r\n", std::nullopt},
    };
    for (const auto& [bytes, host] : cases) {
        SCOPED_TRACE(printable(bytes));
        const ProxyHead head = parse_proxy_head(bytes);
        ASSERT_EQ(head.state, HeadState::complete);
        EXPECT_EQ(head.request.host, host);
    }
}

TEST(ProxyHead, IncompleteUntilTheBlankLine) {
    const std::vector<HeadCase> cases = {
        {"", HeadState::incomplete},
        {"G", HeadState::incomplete},
        {"GET http://127.0.0.1:8080/ HTTP/1.1", HeadState::incomplete},
        {GET_LINE, HeadState::incomplete},
        {GET_LINE + HOST, HeadState::incomplete},
        {GET_LINE + HOST + "\r", HeadState::incomplete},
        {GET_LINE + HOST + "\n", HeadState::incomplete},
        {GET_LINE + "Content-Length: 5\r\n\n", HeadState::incomplete},
    };
    for (const HeadCase& c : cases) expect_head(c);
}

// Every prefix of a head is incomplete, and every longer read gives the same head.
TEST(ProxyHead, PrefixesOfAHead) {
    const std::string head = with_headers("Content-Length: 3\r\n");
    const std::string stream = head + "abc" + with_headers("");
    for (std::size_t size = 0; size <= stream.size(); ++size) {
        SCOPED_TRACE(size);
        const ProxyHead parsed = parse_proxy_head(std::string_view(stream).substr(0, size));
        if (size < head.size()) {
            EXPECT_EQ(parsed.state, HeadState::incomplete);
        } else {
            ASSERT_EQ(parsed.state, HeadState::complete);
            EXPECT_EQ(parsed.request.head_size, head.size());
            EXPECT_EQ(parsed.request.body_size, 3u);
        }
    }
}

TEST(ProxyHead, MalformedRequestLines) {
    const std::vector<std::string> lines = {
        "GET http://127.0.0.1:8080/",
        "GET  http://127.0.0.1:8080/ HTTP/1.1",
        "GET http://127.0.0.1:8080/  HTTP/1.1",
        " GET http://127.0.0.1:8080/ HTTP/1.1",
        "GET http://127.0.0.1:8080/ HTTP/1.1 ",
        "GET http://127.0.0.1:8080/ x HTTP/1.1",
        "GET\thttp://127.0.0.1:8080/ HTTP/1.1",
        " http://127.0.0.1:8080/ HTTP/1.1",
        "G(T http://127.0.0.1:8080/ HTTP/1.1",
        "GET/ http://127.0.0.1:8080/ HTTP/1.1",
        "",
        // Versions.
        "GET http://127.0.0.1:8080/ HTTP/2.0",
        "GET http://127.0.0.1:8080/ HTTP/1.2",
        "GET http://127.0.0.1:8080/ HTTP/1",
        "GET http://127.0.0.1:8080/ HTTP/1.10",
        "GET http://127.0.0.1:8080/ HTTP/01.1",
        "GET http://127.0.0.1:8080/ http/1.1",
        "GET http://127.0.0.1:8080/ HTTP/1.1x",
        // Anything but visible ASCII in the target.
        "GET http://127.0.0.1:8080/\x01 HTTP/1.1",
        "GET http://127.0.0.1:8080/\x7F HTTP/1.1",
        "GET http://127.0.0.1:8080/\xC3\xA9 HTTP/1.1",
        "GET http://127.0.0.1:8080/\tx HTTP/1.1",
        "GET http://127.0.0.1:8080/\rx HTTP/1.1",
        std::string("GET http://127.0.0.1:8080/") + '\0' + " HTTP/1.1",
        std::string("GET") + '\0' + " http://127.0.0.1:8080/ HTTP/1.1",
        std::string("GET http://127.0.0.1:8080/ HTTP/1.1") + '\0',
        // A bare LF ends the request line for a lenient server, so the relay must not read on.
        "GET http://127.0.0.1:8080/ HTTP/1.1\nContent-Length: 5",
        "GET http://127.0.0.1:8080/\n HTTP/1.1",
    };
    for (const std::string& line : lines) {
        expect_head({line + "\r\n" + HOST + "\r\n", HeadState::malformed});
    }
    // A head that opens with a blank line.
    expect_head({"\r\n" + with_headers(""), HeadState::malformed});
}

TEST(ProxyHead, MalformedHeaderLines) {
    const std::vector<std::string> headers = {
        // Folded lines.
        "X-A: 1\r\n continued\r\n",
        "X-A: 1\r\n\tcontinued\r\n",
        " Content-Length: 5\r\n",
        // No name, no colon, a name that is not a token.
        "no colon here\r\n",
        ": value\r\n",
        "Content-Length : 5\r\n",
        "Content Length: 5\r\n",
        "X-(A): 1\r\n",
        "X-\xC3\xA9: 1\r\n",
        // Control characters and bare line ends.
        std::string("X-A: a") + '\0' + "b\r\n",
        std::string("X-") + '\0' + "A: 1\r\n",
        "X-A: a\x1B"
        "b\r\n",
        "X-A: a\x7F\r\n",
        "X-A: 1\nContent-Length: 5\r\n",
        "X-A: 1\rContent-Length: 5\r\n",
        "X-A: 1\r\r\n",
        // A second Host, the same or not: the next hop may go by either.
        "Host: 127.0.0.1:8080\r\n",
        "host: evil.example\r\n",
        "X-A: 1\r\nHOST:\r\n",
        // Bodies the relay cannot measure.
        "Transfer-Encoding: chunked\r\n",
        "transfer-encoding: identity\r\n",
        "TRANSFER-ENCODING: chunked\r\n",
        "Transfer-Encoding:\r\n",
        "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
        "Content-Length: 5\r\nContent-Length: 6\r\n",
        "Content-Length: 5\r\ncontent-length: 50\r\n",
        "Content-Length: 5\r\nContent-Length:\r\n",
        "Content-Length: 5, 5\r\n",
        "Content-Length: 5 5\r\n",
        "Content-Length:\r\n",
        "Content-Length: -1\r\n",
        "Content-Length: +5\r\n",
        "Content-Length: 0x10\r\n",
        "Content-Length: 1e3\r\n",
        "Content-Length: 5a\r\n",
        "Content-Length: \xD9\xA5\r\n",
        // Too large to be a length: above 2^53, 2^64 (0 when wrapped), far beyond.
        "Content-Length: 9007199254740993\r\n",
        "Content-Length: 18446744073709551616\r\n",
        "Content-Length: 18446744073709551621\r\n",
        "Content-Length: 99999999999999999999999999999999\r\n",
    };
    for (const std::string& header : headers) expect_head({with_headers(header), HeadState::malformed});
}

TEST(ProxyHead, LengthLimit) {
    const std::string head = with_headers("");
    const std::size_t size = head.size();
    const std::vector<std::pair<HeadCase, std::size_t>> cases = {
        // The head exactly at the limit, with or without bytes after it.
        {{head, HeadState::complete, size}, size},
        {{head + "next", HeadState::complete, size}, size},
        // One byte over: the blank line ends beyond the limit.
        {{head, HeadState::malformed}, size - 1},
        {{head, HeadState::malformed}, size - 3},
        // No blank line within the limit.
        {{head.substr(0, size - 1), HeadState::incomplete}, size},
        {{head.substr(0, size - 1), HeadState::malformed}, size - 1},
        {{std::string(64, 'A'), HeadState::malformed}, 64},
        {{std::string(63, 'A'), HeadState::incomplete}, 64},
    };
    for (const auto& [c, limit] : cases) {
        SCOPED_TRACE(limit);
        expect_head(c, limit);
    }
}

TEST(ProxyHead, DefaultLimit) {
    const std::string start = GET_LINE + "X-Pad: ";
    const std::string end = "\r\n\r\n";
    const std::string exact = start + std::string(MAX_PROXY_HEAD - start.size() - end.size(), 'p') + end;
    ASSERT_EQ(exact.size(), MAX_PROXY_HEAD);
    expect_head({exact, HeadState::complete, MAX_PROXY_HEAD});
    const std::string over = start + "p" + exact.substr(start.size());
    expect_head({over, HeadState::malformed});
    expect_head({over.substr(0, MAX_PROXY_HEAD), HeadState::malformed});
    expect_head({over.substr(0, MAX_PROXY_HEAD - 1), HeadState::incomplete});
}

// A kept-alive connection: each head starts where the body before it ends, and each is judged.
TEST(ProxyHead, KeptAliveConnectionIsJudgedHeadByHead) {
    const std::string origin = "http://127.0.0.1:8080";
    const std::string first = "POST http://127.0.0.1:8080/a HTTP/1.1\r\nContent-Length: 20\r\n\r\n";
    // A body that holds a head of its own: it must be passed as body, not judged.
    const std::string body = "GET /x HTTP/1.1\r\n\r\n!";
    ASSERT_EQ(body.size(), 20u);
    const std::string second = "GET http://127.0.0.1:8080/b HTTP/1.1\r\n\r\n";
    const std::string third = "GET http://evil.example/ HTTP/1.1\r\n\r\n";
    const std::string stream = first + body + second + third;

    std::vector<std::string> targets;
    std::vector<bool> admitted;
    std::string_view rest = stream;
    while (!rest.empty()) {
        const ProxyHead head = parse_proxy_head(rest);
        ASSERT_EQ(head.state, HeadState::complete) << printable(rest);
        targets.push_back(head.request.target);
        admitted.push_back(admits(head.request, origin));
        ASSERT_LE(head.request.head_size + head.request.body_size, rest.size());
        rest.remove_prefix(head.request.head_size + head.request.body_size);
    }
    EXPECT_EQ(targets,
              (std::vector<std::string>{"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", "http://evil.example/"}));
    EXPECT_EQ(admitted, (std::vector<bool>{true, true, false}));
}

struct AdmitCase {
    std::string method;
    std::string target;
    bool admitted;
};

void expect_admission(const std::string& origin, const std::vector<AdmitCase>& cases) {
    for (const AdmitCase& c : cases) {
        SCOPED_TRACE(origin + " <- " + c.method + " " + printable(c.target));
        ProxyRequest request;
        request.method = c.method;
        request.target = c.target;
        EXPECT_EQ(admits(request, origin), c.admitted);
    }
}

// The origin is split once, for the engine's switches and the relay alike: a port always,
// the scheme's when none is written, and nothing but "scheme://host[:port]".
TEST(FeedEndpoint, SplitsAnOriginIntoSchemeHostAndPort) {
    struct Case {
        std::string origin;
        std::optional<std::vector<std::string>> parts;  // scheme, host, port
    };
    using Parts = std::vector<std::string>;
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080", Parts{"http", "127.0.0.1", "8080"}},
        {"https://feed.example", Parts{"https", "feed.example", "443"}},
        {"http://feed.example", Parts{"http", "feed.example", "80"}},
        {"https://feed.example:8443", Parts{"https", "feed.example", "8443"}},
        {"https://[::1]:8443", Parts{"https", "[::1]", "8443"}},
        {"https://[::1]", Parts{"https", "[::1]", "443"}},
        {"feed.example", std::nullopt},
        {"://feed.example", std::nullopt},
        {"https://", std::nullopt},
        {"https://user@feed.example", std::nullopt},
        {"https://feed.example/", std::nullopt},
        {"https://feed.example?x", std::nullopt},
        {"https://feed.example:", std::nullopt},
        {"https://feed.example:x", std::nullopt},
        {"https://[::1", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<FeedEndpoint> endpoint = feed_endpoint(c.origin);
        ASSERT_EQ(endpoint.has_value(), c.parts.has_value()) << c.origin;
        if (endpoint) {
            EXPECT_EQ((Parts{endpoint->scheme, endpoint->host, endpoint->port}), *c.parts) << c.origin;
        }
    }
}

TEST(RelayAdmits, SecureOriginOnlyThroughConnect) {
    expect_admission("https://feed.example",
                     {
                         {"CONNECT", "feed.example:443", true},
                         {"CONNECT", "FEED.Example:443", true},
                         // The port: written, the origin's, in its plain spelling.
                         {"CONNECT", "feed.example", false},
                         {"CONNECT", "feed.example:", false},
                         {"CONNECT", "feed.example:80", false},
                         {"CONNECT", "feed.example:4430", false},
                         {"CONNECT", "feed.example:0443", false},
                         {"CONNECT", "feed.example:00443", false},
                         {"CONNECT", "feed.example:65979", false},  // 443 + 65536
                         {"CONNECT", "feed.example:99999", false},
                         {"CONNECT", "feed.example:+443", false},
                         {"CONNECT", "feed.example:443:443", false},
                         {"CONNECT", "feed.example:443/", false},
                         // The host: exactly the origin's.
                         {"CONNECT", "evil.example:443", false},
                         {"CONNECT", "feed.example.evil:443", false},
                         {"CONNECT", "xfeed.example:443", false},
                         {"CONNECT", "feed.example.:443", false},
                         {"CONNECT", "feed.exampl:443", false},
                         {"CONNECT", "[feed.example]:443", false},
                         {"CONNECT", ":443", false},
                         {"CONNECT", "feed.example:443@evil.example:443", false},
                         {"CONNECT", "feed.example:443@evil", false},
                         {"CONNECT", "evil@feed.example:443", false},
                         {"CONNECT", "@feed.example:443", false},
                         {"CONNECT", "feed%2Eexample:443", false},
                         // Methods are case-sensitive; nothing but a tunnel reaches an https origin.
                         {"connect", "feed.example:443", false},
                         {"Connect", "feed.example:443", false},
                         {"GET", "feed.example:443", false},
                         {"GET", "https://feed.example/", false},
                         {"GET", "http://feed.example/", false},
                         {"GET", "http://feed.example:443/", false},
                         {"GET", "/sim-overlay", false},
                         {"GET", "*", false},
                         {"OPTIONS", "*", false},
                     });
}

TEST(RelayAdmits, LoopbackHttpOrigin) {
    expect_admission("http://127.0.0.1:8080", {
                                                  {"CONNECT", "127.0.0.1:8080", true},
                                                  {"GET", "http://127.0.0.1:8080/", true},
                                                  {"GET", "http://127.0.0.1:8080/sim-overlay?units=metric", true},
                                                  {"POST", "http://127.0.0.1:8080/a?b#c", true},
                                                  {"GET", "HTTP://127.0.0.1:8080/", true},
                                                  {"GET", "Http://127.0.0.1:8080/", true},
                                                  // The path must be there.
                                                  {"GET", "http://127.0.0.1:8080", false},
                                                  {"GET", "http://127.0.0.1:8080?x", false},
                                                  {"GET", "http://127.0.0.1:8080?x/", false},
                                                  {"GET", "http://127.0.0.1:8080#x/", false},
                                                  {"GET", "http://", false},
                                                  {"GET", "http:///sim-overlay", false},
                                                  // The port.
                                                  {"GET", "http://127.0.0.1/", false},
                                                  {"GET", "http://127.0.0.1:80/", false},
                                                  {"GET", "http://127.0.0.1:/", false},
                                                  {"GET", "http://127.0.0.1:08080/", false},
                                                  {"GET", "http://127.0.0.1:73616/", false},  // 8080 + 65536
                                                  {"GET", "http://127.0.0.1:80800/", false},
                                                  {"CONNECT", "127.0.0.1", false},
                                                  {"CONNECT", "127.0.0.1:80", false},
                                                  {"CONNECT", "127.0.0.1:08080", false},
                                                  // The host.
                                                  {"GET", "http://127.0.0.10:8080/", false},
                                                  {"GET", "http://127.0.0.1.evil:8080/", false},
                                                  {"GET", "http://127.1:8080/", false},
                                                  {"GET", "http://localhost:8080/", false},
                                                  {"GET", "http://127.0.0.1:8080@evil.example/", false},
                                                  {"GET", "http://evil.example@127.0.0.1:8080/", false},
                                                  {"GET", "http://127.0.0.1:8080\\@evil.example/", false},
                                                  {"GET", "http://127.0.0.1:8080\\evil/", false},
                                                  {"GET", "http://127.0.0.1:8080.evil.example/", false},
                                                  {"CONNECT", "127.0.0.1:8080@evil.example:443", false},
                                                  {"CONNECT", "evil.example@127.0.0.1:8080", false},
                                                  // Other forms and schemes.
                                                  {"GET", "/sim-overlay", false},
                                                  {"GET", "//127.0.0.1:8080/", false},
                                                  {"GET", "https://127.0.0.1:8080/", false},
                                                  {"GET", "ws://127.0.0.1:8080/", false},
                                                  {"GET", "httpx://127.0.0.1:8080/", false},
                                                  {"GET", "127.0.0.1:8080/", false},
                                                  {"CONNECT", "http://127.0.0.1:8080/", false},
                                              });
}

TEST(RelayAdmits, BracketedHostOrigin) {
    expect_admission("https://[::1]:8443", {
                                               {"CONNECT", "[::1]:8443", true},
                                               {"CONNECT", "[::1]", false},
                                               {"CONNECT", "::1:8443", false},
                                               {"CONNECT", "[::1]:443", false},
                                               {"CONNECT", "[::2]:8443", false},
                                               {"CONNECT", "[::1]x:8443", false},
                                               {"CONNECT", "[::1]:8443]", false},
                                               {"CONNECT", "[::1:8443", false},
                                               {"CONNECT", "[0::1]:8443", false},
                                               {"GET", "http://[::1]:8443/", false},
                                           });
}

TEST(RelayAdmits, HttpOriginWithTheDefaultPort) {
    expect_admission("http://feed.example", {
                                                {"GET", "http://feed.example/", true},
                                                {"GET", "http://feed.example:80/", true},
                                                {"GET", "http://FEED.example/x", true},
                                                {"CONNECT", "feed.example:80", true},
                                                {"CONNECT", "feed.example", false},
                                                {"CONNECT", "feed.example:443", false},
                                                {"GET", "http://feed.example:080/", false},
                                                {"GET", "http://feed.example:8080/", false},
                                                {"GET", "http://feed.example:65616/", false},  // 80 + 65536
                                                {"GET", "http://feed.example?x", false},
                                                {"GET", "http://feed.example", false},
                                                {"GET", "https://feed.example/", false},
                                            });
}

enum class Verdict { admitted, refused, malformed };

std::ostream& operator<<(std::ostream& out, Verdict verdict) {
    return out << (verdict == Verdict::admitted ? "admitted" : verdict == Verdict::refused ? "refused" : "malformed");
}

struct HeadVerdict {
    std::string request_line;  // without its line end
    std::string headers;       // header lines, each with its line end
    Verdict verdict;
};

// Whole heads as the relay judges them: read, then admitted or not.
void expect_verdicts(const std::string& origin, const std::vector<HeadVerdict>& cases) {
    for (const HeadVerdict& c : cases) {
        const std::string bytes = c.request_line + "\r\n" + c.headers + "\r\n";
        SCOPED_TRACE(origin + " <- " + printable(bytes));
        const ProxyHead head = parse_proxy_head(bytes);
        ASSERT_NE(head.state, HeadState::incomplete);
        const Verdict verdict = head.state == HeadState::malformed ? Verdict::malformed
                                : admits(head.request, origin)     ? Verdict::admitted
                                                                   : Verdict::refused;
        EXPECT_EQ(verdict, c.verdict);
    }
}

TEST(RelayAdmits, HostOfAnAbsoluteRequestNamesTheFeed) {
    const std::string get = "GET http://feed.example/sim-overlay HTTP/1.1";
    expect_verdicts(
        "http://feed.example",
        {
            {get, "", Verdict::admitted},
            {get, "Host: feed.example\r\n", Verdict::admitted},
            {get, "host: FEED.Example\r\n", Verdict::admitted},
            {get, "Host: feed.example:80\r\n", Verdict::admitted},
            {"GET http://feed.example:80/ HTTP/1.1", "Host: feed.example\r\n", Verdict::admitted},
            // Another host or port, or no readable authority at all.
            {get, "Host: example.com\r\n", Verdict::refused},
            {get, "Host: feed.example.evil\r\n", Verdict::refused},
            {get, "Host: feed.example:8080\r\n", Verdict::refused},
            {get, "Host: feed.example:080\r\n", Verdict::refused},
            {get, "Host: feed.example:\r\n", Verdict::refused},
            {get, "Host:\r\n", Verdict::refused},
            {get, "Host: user@feed.example\r\n", Verdict::refused},
            {get, "Host: feed.example, example.com\r\n", Verdict::refused},
            {get, "Host: feed.example/\r\n", Verdict::refused},
            {"POST http://feed.example/a HTTP/1.1", "Host: example.com\r\nContent-Length: 2\r\n", Verdict::refused},
            // Two of them.
            {get, "Host: feed.example\r\nHost: feed.example\r\n", Verdict::malformed},
            {get, "Host: feed.example\r\nhost: example.com\r\n", Verdict::malformed},
            {get, "Host: example.com\r\nHost: feed.example\r\n", Verdict::malformed},
        });
    const std::string loopback = "GET http://127.0.0.1:8080/ HTTP/1.1";
    expect_verdicts("http://127.0.0.1:8080", {
                                                 {loopback, "Host: 127.0.0.1:8080\r\n", Verdict::admitted},
                                                 {loopback, "Host: 127.0.0.1\r\n", Verdict::refused},
                                                 {loopback, "Host: 127.0.0.1:80\r\n", Verdict::refused},
                                                 {loopback, "Host: localhost:8080\r\n", Verdict::refused},
                                             });
}

// A next hop may go by the Host of a CONNECT as well as by its target.
TEST(RelayAdmits, HostOfATunnelNamesTheFeed) {
    const std::string connect = "CONNECT feed.example:443 HTTP/1.1";
    expect_verdicts("https://feed.example",
                    {
                        {connect, "", Verdict::admitted},
                        {connect, "Host: feed.example:443\r\n", Verdict::admitted},
                        {connect, "host: FEED.example:443\r\n", Verdict::admitted},
                        {connect, "Host: feed.example\r\n", Verdict::admitted},
                        {connect, "Host: example.com:443\r\n", Verdict::refused},
                        {connect, "Host: example.com\r\n", Verdict::refused},
                        {connect, "Host: feed.example:8443\r\n", Verdict::refused},
                        {connect, "Host: feed.example:0443\r\n", Verdict::refused},
                        {connect, "Host: feed.example:\r\n", Verdict::refused},
                        {connect, "Host:\r\n", Verdict::refused},
                        {connect, "Host: user@feed.example:443\r\n", Verdict::refused},
                        {connect, "Host: feed.example:443, example.com\r\n", Verdict::refused},
                        {connect, "Host: feed.example:443\r\nHost: example.com\r\n", Verdict::malformed},
                    });
    // Without a port, the Host of a tunnel names the scheme's port, not the feed's own.
    const std::string loopback = "CONNECT 127.0.0.1:8080 HTTP/1.1";
    expect_verdicts("http://127.0.0.1:8080", {
                                                 {loopback, "Host: 127.0.0.1:8080\r\n", Verdict::admitted},
                                                 {loopback, "Host: 127.0.0.1\r\n", Verdict::refused},
                                                 {loopback, "Host: 127.0.0.1:80\r\n", Verdict::refused},
                                                 {loopback, "Host: localhost:8080\r\n", Verdict::refused},
                                             });
}

// A next hop that reads no body on a GET or HEAD would take the body for a request.
TEST(RelayAdmits, NoBodyOnGetOrHead) {
    const std::string host = "Host: feed.example\r\n";
    expect_verdicts("http://feed.example",
                    {
                        {"GET http://feed.example/ HTTP/1.1", host, Verdict::admitted},
                        {"GET http://feed.example/ HTTP/1.1", host + "Content-Length: 0\r\n", Verdict::admitted},
                        {"HEAD http://feed.example/ HTTP/1.1", host + "Content-Length: 00\r\n", Verdict::admitted},
                        {"GET http://feed.example/ HTTP/1.1", host + "Content-Length: 1\r\n", Verdict::refused},
                        {"GET http://feed.example/ HTTP/1.0", "Content-Length: 38\r\n", Verdict::refused},
                        {"HEAD http://feed.example/ HTTP/1.1", host + "Content-Length: 5\r\n", Verdict::refused},
                        {"get http://feed.example/ HTTP/1.1", host + "Content-Length: 5\r\n", Verdict::refused},
                        {"Head http://feed.example/ HTTP/1.1", host + "Content-Length: 5\r\n", Verdict::refused},
                        // Other methods carry bodies.
                        {"POST http://feed.example/ HTTP/1.1", host + "Content-Length: 5\r\n", Verdict::admitted},
                        {"PUT http://feed.example/ HTTP/1.1", host + "Content-Length: 5\r\n", Verdict::admitted},
                        {"GETX http://feed.example/ HTTP/1.1", host + "Content-Length: 5\r\n", Verdict::admitted},
                    });
}

// Passed on directly, an admitted absolute-form request reaches the origin server in origin
// form, every other byte of its head as it came.
TEST(OriginFormHead, TakesTheAuthorityOutOfTheRequestLineOnly) {
    struct Case {
        std::string head;
        std::string expected;
    };
    const std::string rest = "Host: 127.0.0.1:8080\r\nX-Note: GET http://127.0.0.1:8080/z HTTP/1.1\r\n\r\n";
    const std::vector<Case> cases = {
        {"GET http://127.0.0.1:8080/x?y HTTP/1.1\r\n" + rest, "GET /x?y HTTP/1.1\r\n" + rest},
        {"GET http://127.0.0.1:8080/ HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"},
        {"POST HTTP://127.0.0.1:8080/a/b%2F?c=http://d/ HTTP/1.1\r\nContent-Length: 2\r\n\r\n",
         "POST /a/b%2F?c=http://d/ HTTP/1.1\r\nContent-Length: 2\r\n\r\n"},
        {"GET http://127.0.0.1:8080//sim-overlay HTTP/1.1\r\n\r\n", "GET //sim-overlay HTTP/1.1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.head));
        const ProxyHead head = parse_proxy_head(c.head);
        ASSERT_EQ(head.state, HeadState::complete);
        ASSERT_TRUE(admits(head.request, "http://127.0.0.1:8080"));
        const std::string out =
            origin_form_head(std::string_view(c.head).substr(0, head.request.head_size), head.request);
        EXPECT_EQ(printable(out), printable(c.expected));
        const ProxyHead again = parse_proxy_head(out);
        ASSERT_EQ(again.state, HeadState::complete);
        EXPECT_EQ(again.request.host, head.request.host);
        EXPECT_EQ(again.request.body_size, head.request.body_size);
    }
}

// An origin the relay cannot read admits nothing.
TEST(RelayAdmits, UnreadableOriginAdmitsNothing) {
    const std::vector<std::string> origins = {
        "", "feed.example", "https://", "https://user@feed.example", "https://feed.example:", "https://feed.example:x"};
    for (const std::string& origin : origins) {
        expect_admission(origin, {
                                     {"CONNECT", "feed.example:443", false},
                                     {"CONNECT", "feed.example", false},
                                     {"CONNECT", "user@feed.example:443", false},
                                     {"GET", "http://feed.example/", false},
                                 });
    }
}

}  // namespace
}  // namespace pelmora::test
