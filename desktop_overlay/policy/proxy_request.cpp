/*
 * Reads the request heads that proxy clients send, judges which may go on to the feed, and
 * rewrites admitted http ones for the origin server. parse_proxy_head cuts a head into lines and
 * fills a ProxyRequest, which relay_admits compares with the feed's endpoint. origin_form_head
 * relies on both having succeeded, because it cuts the same head bytes by the sizes of the parsed
 * method and target. Nothing is kept between calls, so an incomplete head has to be parsed again
 * from its start once more bytes have come.
 */
#include "desktop_overlay/policy/proxy_request.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "desktop_overlay/base/ascii.h"

namespace pelmora {
namespace {

constexpr std::string_view CRLF = "\r\n";

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    // Space and tab are missing from this list because the range test above has already refused
    // them.
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_visible(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
}

bool parse_request_line(std::string_view line, ProxyRequest& request) {
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return false;
    // A third space ends up in the version, which then matches neither accepted text: "GET /a b
    // HTTP/1.1" gives the version "b HTTP/1.1" and is refused.
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) return false;
    if (target.empty() || !std::all_of(target.begin(), target.end(), is_visible)) return false;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    request.method = method;
    request.target = target;
    return true;
}

// One header line; false when it is not one the relay can read.
bool parse_header(std::string_view line, std::optional<std::uint64_t>& length, std::optional<std::string>& host) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return false;
    const std::string_view value = detail::trim_blanks(line.substr(colon + 1));
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // A tab inside a value passes, and so do bytes from 0x80 up; the other control characters
        // make the whole head malformed.
        if (u == 0x7F || (u < 0x20 && c != '\t')) return false;
    }
    if (detail::equal_ignoring_ascii_case(name, "transfer-encoding")) return false;
    if (detail::equal_ignoring_ascii_case(name, "content-length")) {
        const std::optional<std::uint64_t> parsed = content_length(value);
        // A repeated Content-Length passes only if it comes to the same number: "5" and "05"
        // agree, "5" and "6" do not.
        if (!parsed || (length && *length != *parsed)) return false;
        length = parsed;
    }
    if (detail::equal_ignoring_ascii_case(name, "host")) {
        if (host) return false;
        host = std::string(value);
    }
    return true;
}

bool same_port(std::string_view written, std::string_view expected) {
    if (!detail::ascii_digits(written)) return false;
    std::size_t value = 0;
    for (const char c : written) value = value * 10 + static_cast<std::size_t>(c - '0');
    // Comparing numbers alone would let "0443" pass for "443", so a leading zero is refused
    // separately.
    return value <= 65535 && std::to_string(value) == expected && written.front() != '0';
}

}  // namespace

ProxyHead parse_proxy_head(std::string_view bytes, std::size_t max_head) {
    ProxyHead head;
    // The blank line must lie wholly within the first max_head bytes. Without one there, more
    // input can help only while fewer than max_head bytes have come.
    const std::size_t end = bytes.substr(0, max_head).find("\r\n\r\n");
    if (end == std::string_view::npos) {
        head.state = bytes.size() >= max_head ? HeadState::malformed : HeadState::incomplete;
        return head;
    }
    // Set ahead of the checks so that each early return below reports a malformed head; the
    // request may be partly filled by then.
    head.state = HeadState::malformed;
    std::string_view rest = bytes.substr(0, end + 2);
    const std::size_t line_end = rest.find(CRLF);
    if (!parse_request_line(rest.substr(0, line_end), head.request)) return head;
    rest.remove_prefix(line_end + 2);
    std::optional<std::uint64_t> length;
    std::optional<std::string> host;
    while (!rest.empty()) {
        const std::size_t next = rest.find(CRLF);
        const std::string_view line = rest.substr(0, next);
        // A lone CR or LF inside a line could count as a line end to the next hop, which would
        // then see a header that was not checked here.
        if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) return head;
        if (!parse_header(line, length, host)) return head;
        rest.remove_prefix(next + 2);
    }
    head.request.head_size = end + 4;
    head.request.body_size = length.value_or(0);
    head.request.host = std::move(host);
    head.state = HeadState::complete;
    return head;
}

bool relay_admits(const ProxyRequest& request, const FeedEndpoint& feed) {
    const auto is_feed = [&](std::string_view authority, std::string_view default_port) {
        const std::optional<Authority> asked = split_authority(authority);
        if (!asked || !detail::equal_ignoring_ascii_case(asked->host, feed.host)) return false;
        return same_port(asked->port.empty() ? default_port : asked->port, feed.port);
    };

    // A hop that goes by the Host rather than the target would otherwise reach another host.
    if (request.method == "CONNECT")
        return is_feed(request.target, std::string_view()) &&
               (!request.host || is_feed(*request.host, feed.scheme == "http" ? "80" : "443"));
    // From here on the request would travel as plain http, so a feed with another scheme can be
    // reached by CONNECT alone.
    if (feed.scheme != "http") return false;
    // A next hop that reads no body on these would take the body for the next request.
    const bool bodiless = detail::equal_ignoring_ascii_case(request.method, "GET") ||
                          detail::equal_ignoring_ascii_case(request.method, "HEAD");
    if (bodiless && request.body_size > 0) return false;
    constexpr std::string_view PREFIX = "http://";
    const std::string_view target = request.target;
    if (target.size() <= PREFIX.size() || !detail::equal_ignoring_ascii_case(target.substr(0, PREFIX.size()), PREFIX))
        return false;
    const std::string_view after = target.substr(PREFIX.size());
    const std::size_t path = after.find_first_of("/?#");
    if (path == std::string_view::npos || after[path] != '/') return false;
    return is_feed(after.substr(0, path), "80") && (!request.host || is_feed(*request.host, "80"));
}

std::optional<std::uint64_t> content_length(std::string_view value) {
    value = detail::trim_blanks(value);
    // Sixteen digits cannot overflow 64 bits, so the sum below needs no check of its own. Leading
    // zeros count towards the sixteen.
    if (!detail::ascii_digits(value) || value.size() > 16) return std::nullopt;
    std::uint64_t parsed = 0;
    for (const char c : value) parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    if (parsed > (std::uint64_t{1} << 53)) return std::nullopt;
    return parsed;
}

std::string origin_form_head(std::string_view head, const ProxyRequest& request) {
    // The request line is "METHOD TARGET VERSION"; the path starts after "http://authority".
    constexpr std::size_t SCHEME = std::string_view("http://").size();
    const std::string_view target = request.target;
    const std::size_t path = target.find('/', SCHEME);
    std::string out = request.method;
    out += ' ';
    out += path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    out += head.substr(request.method.size() + 1 + target.size());
    return out;
}

}  // namespace pelmora
