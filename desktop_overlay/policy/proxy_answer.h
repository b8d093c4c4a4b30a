#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// Follows the answer to a plain-http request that the feed relay passed on, as its bytes go by,
// to tell when it has ended: only then is a kept connection resting, and only then is its next
// request passed on. The answer's length is read as a client reads it (a HEAD's answer, 1xx,
// 204 and 304 carry no body; a chunked coding, or else a Content-Length, says where the body
// ends). An answer whose end cannot be told that way, a switch of protocols among them, ends
// only with the connection. It keeps no more than one short line of the answer.
class AnswerTracker {
public:
    // A request was passed on; `head_request` for a HEAD.
    void expect(bool head_request);
    // The next bytes from the server, in pieces of any size.
    void read(std::string_view bytes);
    // Whether the answer expected last has ended; true before any request.
    bool ended() const { return part_ == Part::ended; }
    // Whether it ends only with the connection.
    bool until_close() const { return part_ == Part::until_close; }

private:
    enum class Part { ended, head, body, chunk_size, chunk_data, chunk_end, trailers, until_close };

    void line_read();
    void header_read(std::string_view line);
    void head_read();
    void start_head();

    Part part_ = Part::ended;
    bool head_request_ = false;
    std::string line_;  // the line read so far, at most its first MAX_LINE bytes
    bool line_cut_ = false;
    bool status_read_ = false;
    int status_ = 0;
    std::optional<std::uint64_t> length_;
    bool transfer_coded_ = false;
    bool chunked_ = false;
    bool unreadable_ = false;
    std::uint64_t left_ = 0;  // of the body, or of the chunk
};

}  // namespace pelmora
