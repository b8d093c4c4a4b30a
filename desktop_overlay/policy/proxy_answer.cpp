/*
 * Follows the bytes of HTTP/1 answers, in whatever pieces they arrive, to tell where each answer
 * ends without storing its body. expect() prepares for an answer; read() then counts off body
 * bytes and gathers the other parts into lines, and line_read() moves part_ on with each complete
 * line. header_read() notes what the head says about length and coding, and head_read() decides
 * from that at the blank line. Once the end cannot be determined, part_ becomes until_close and
 * read() ignores further bytes.
 */
#include "desktop_overlay/policy/proxy_answer.h"

#include <algorithm>

#include "desktop_overlay/base/ascii.h"
#include "desktop_overlay/policy/proxy_request.h"

namespace pelmora {
namespace {

// Enough for a status line's start and every header the tracker reads.
constexpr std::size_t MAX_LINE = 512;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = detail::ascii_lower(c);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

}  // namespace

// Needed before the bytes of each answer, because the answer itself does not show whether the
// request was a HEAD.
void AnswerTracker::expect(bool head_request) {
    head_request_ = head_request;
    start_head();
}

// Leaves head_request_ as it is: after an interim answer the final one still belongs to the same
// request.
void AnswerTracker::start_head() {
    part_ = Part::head;
    line_.clear();
    line_cut_ = false;
    status_read_ = false;
    status_ = 0;
    length_.reset();
    transfer_coded_ = false;
    chunked_ = false;
    unreadable_ = false;
}

void AnswerTracker::read(std::string_view bytes) {
    while (!bytes.empty()) {
        switch (part_) {
            case Part::until_close:
                return;
            case Part::ended:
                // Bytes that answer nothing: what follows cannot be told apart any more.
                part_ = Part::until_close;
                return;
            case Part::body:
            case Part::chunk_data: {
                // Compared in 64 bits because a body may be longer than size_t can hold. The
                // result is at most bytes.size(), so narrowing it below loses nothing.
                const std::uint64_t taken = std::min<std::uint64_t>(left_, bytes.size());
                left_ -= taken;
                bytes.remove_prefix(static_cast<std::size_t>(taken));
                if (left_ == 0) {
                    // Chunk data is followed by a line break of its own, which chunk_end reads as
                    // an empty line.
                    part_ = part_ == Part::body ? Part::ended : Part::chunk_end;
                    line_.clear();
                    line_cut_ = false;
                }
                break;
            }
            case Part::head:
            case Part::chunk_size:
            case Part::chunk_end:
            case Part::trailers: {
                const std::size_t end = bytes.find('\n');
                const std::string_view piece = bytes.substr(0, end);
                // line_ never grows beyond MAX_LINE, so this cannot wrap. Characters beyond the
                // room are dropped and only remembered through line_cut_.
                const std::size_t room = MAX_LINE - line_.size();
                line_.append(piece.substr(0, room));
                if (piece.size() > room) line_cut_ = true;
                // The line is unfinished and waits in line_ for the next call, so "Content-Le" and
                // "ngth: 5" arriving separately still form one header.
                if (end == std::string_view::npos) return;
                bytes.remove_prefix(end + 1);
                // In a cut line the last kept character is not the line's end, so a "\r" there is
                // left alone. A line ended by "\n" alone is accepted too.
                if (!line_.empty() && line_.back() == '\r' && !line_cut_) line_.pop_back();
                line_read();
                line_.clear();
                line_cut_ = false;
                break;
            }
        }
    }
}

void AnswerTracker::line_read() {
    const std::string_view line = line_;
    switch (part_) {
        case Part::head:
            // An empty line ends the head only after a status line. As the very first line it goes
            // on to the status check and fails there.
            if (line.empty() && status_read_) return head_read();
            if (!status_read_) {
                // "HTTP/1.x NNN ..."
                status_read_ = true;
                // The size is tested first, which keeps the fixed positions below in range.
                // "HTTP/1.1 200" is exactly 12 characters and passes without a reason phrase.
                const bool readable = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." &&
                                      detail::ascii_digits(line.substr(7, 1)) && line[8] == ' ' &&
                                      detail::ascii_digits(line.substr(9, 3)) && (line.size() == 12 || line[12] == ' ');
                if (!readable) {
                    // The remaining header lines are still read; head_read() gives up at the blank
                    // line.
                    unreadable_ = true;
                    return;
                }
                status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
                return;
            }
            return header_read(line);
        case Part::chunk_size: {
            std::uint64_t size = 0;
            std::size_t digits = 0;
            while (digits < line.size() && hex_value(line[digits]) >= 0) {
                size = size * 16 + static_cast<std::uint64_t>(hex_value(line[digits]));
                // Stops after a fourteenth digit, which is refused below. Fourteen hexadecimal
                // digits are 56 bits, so size cannot overflow before that.
                if (++digits > 13) break;
            }
            const std::string_view rest = detail::trim_blanks(line.substr(digits));
            // Whatever follows a ";" is ignored: "1A;x=y" is a chunk of 26 bytes. A cut line does
            // no harm here, since the size stands at its start.
            if (digits == 0 || digits > 13 || (!rest.empty() && rest.front() != ';')) {
                part_ = Part::until_close;
                return;
            }
            left_ = size;
            part_ = size == 0 ? Part::trailers : Part::chunk_data;
            return;
        }
        case Part::chunk_end:
            // Anything but an empty line means the chunk size and the data disagree, so later
            // sizes could not be relied on.
            part_ = line.empty() && !line_cut_ ? Part::chunk_size : Part::until_close;
            return;
        case Part::trailers:
            if (line.empty() && !line_cut_) part_ = Part::ended;
            return;
        default:
            return;
    }
}

void AnswerTracker::header_read(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    const bool length = detail::equal_ignoring_ascii_case(name, "content-length");
    const bool coding = detail::equal_ignoring_ascii_case(name, "transfer-encoding");
    if (!length && !coding) return;
    // A cut matters only for these two headers, whose values decide where the body ends; other
    // overlong headers have already been passed over.
    if (line_cut_) {
        unreadable_ = true;
        return;
    }
    const std::string_view value = detail::trim_blanks(line.substr(colon + 1));
    if (coding) {
        // Only the last coding says how the body ends.
        transfer_coded_ = true;
        const std::size_t comma = value.rfind(',');
        // "gzip, chunked" counts as chunked, "chunked, gzip" does not. A further header of this
        // name overwrites the result, so the last one decides.
        chunked_ = detail::equal_ignoring_ascii_case(
            detail::trim_blanks(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
        return;
    }
    const std::optional<std::uint64_t> parsed = content_length(value);
    // Repeating the same length is accepted; two different ones leave the end unknown. The
    // comparison needs the old length_, so it comes before the assignment.
    if (!parsed || (length_ && *length_ != *parsed)) unreadable_ = true;
    length_ = parsed;
}

void AnswerTracker::head_read() {
    // After a 101 the connection speaks another protocol, so no later answer can be found in its
    // bytes.
    if (unreadable_ || status_ == 101) {
        part_ = Part::until_close;
        return;
    }
    // An interim answer: the final one follows.
    if (status_ < 200) return start_head();
    // Comes before the coding and length tests because these answers have no body even when their
    // headers announce one, as a HEAD answer with "Content-Length: 500" does.
    if (head_request_ || status_ == 204 || status_ == 304) {
        part_ = Part::ended;
    } else if (transfer_coded_) {
        // Transfer coding takes precedence over a length given beside it.
        part_ = chunked_ ? Part::chunk_size : Part::until_close;
    } else if (length_) {
        left_ = *length_;
        part_ = left_ == 0 ? Part::ended : Part::body;
    } else {
        // With neither coding nor length, the body lasts until the connection closes.
        part_ = Part::until_close;
    }
}

}  // namespace pelmora
