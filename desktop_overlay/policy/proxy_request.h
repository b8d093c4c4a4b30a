#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_overlay/policy/feed_endpoint.h"

namespace pelmora {

// The longest request head the feed relay reads; the engine's heads are a few hundred bytes.
inline constexpr std::size_t MAX_PROXY_HEAD = 16 * 1024;

// A request head as a proxy client sends it: "METHOD TARGET HTTP/1.x", header lines, a blank
// line. Only what the relay needs is kept.
struct ProxyRequest {
    std::string method;
    std::string target;
    std::size_t head_size = 0;        // the head's bytes, its blank line included
    std::uint64_t body_size = 0;      // Content-Length, 0 without one
    std::optional<std::string> host;  // the Host header's value, none without one
};

enum class HeadState {
    incomplete,  // no blank line yet, and still shorter than the limit
    complete,
    malformed,  // not a request head the relay passes on, or longer than the limit
};

struct ProxyHead {
    HeadState state = HeadState::incomplete;
    ProxyRequest request;
};

// Reads the request head at the start of `bytes`. A body sent in chunks, a folded header line,
// disagreeing or unreadable lengths and anything but plain visible text in the request line
// are malformed: a relay that cannot tell where a request ends cannot judge the next one. So
// is more than one Host header, as the next hop may go by either.
ProxyHead parse_proxy_head(std::string_view bytes, std::size_t max_head = MAX_PROXY_HEAD);

// Whether the relay passes the request on toward the feed origin: a CONNECT to its host and
// port, or, for an http origin, an absolute-form request to it that is not a GET or HEAD with
// a body; either way a Host, if there is one, names the feed too. Hosts compare without regard
// to case; a missing port in an absolute address or a Host is the scheme's (the feed's scheme,
// for the Host of a CONNECT).
bool relay_admits(const ProxyRequest& request, const FeedEndpoint& feed);

// A Content-Length value, its blanks removed: decimal digits alone, at most 2^53; none for
// anything else.
std::optional<std::uint64_t> content_length(std::string_view value);

// The head of an absolute-form request that `relay_admits` let through, as the origin server
// itself takes it: the target in origin form ("GET http://host:port/x?y HTTP/1.1" becomes
// "GET /x?y HTTP/1.1"), the rest as it was. `head` holds the head that `request` was read from.
std::string origin_form_head(std::string_view head, const ProxyRequest& request);

}  // namespace pelmora
