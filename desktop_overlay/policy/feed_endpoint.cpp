/*
 * Cuts an origin into scheme, host and port by text position alone, and gives nothing when the
 * text does not fit. feed_endpoint takes the scheme off and passes what follows to
 * split_authority, whose views point into the caller's text; it then copies the pieces into
 * strings of their own and fills in a missing port.
 */
#include "desktop_overlay/policy/feed_endpoint.h"

#include <algorithm>

#include "desktop_overlay/base/ascii.h"

namespace pelmora {

std::optional<Authority> split_authority(std::string_view text) {
    if (text.empty() || text.find('@') != std::string_view::npos) return std::nullopt;
    Authority result;
    std::size_t host_end = 0;
    if (text.front() == '[') {
        host_end = text.find(']');
        if (host_end == std::string_view::npos) return std::nullopt;
        // Steps past the bracket so that it stays in the host: "[::1]:8080" gives host "[::1]" and
        // port "8080".
        ++host_end;
    } else {
        // Without a colon, find gives npos and min turns that into the whole length.
        host_end = std::min(text.find(':'), text.size());
    }
    result.host = text.substr(0, host_end);
    const std::string_view rest = text.substr(host_end);
    if (result.host.empty()) return std::nullopt;
    if (rest.empty()) return result;
    // The size counts the colon, so a port has at most five digits.
    if (rest.front() != ':' || !detail::ascii_digits(rest.substr(1)) || rest.size() > 6) return std::nullopt;
    result.port = rest.substr(1);
    return result;
}

std::optional<FeedEndpoint> feed_endpoint(std::string_view origin) {
    const std::size_t separator = origin.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    const std::string_view scheme = origin.substr(0, separator);
    const std::string_view authority = origin.substr(separator + 3);
    // Even a lone trailing slash is refused.
    if (authority.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    const std::optional<Authority> parts = split_authority(authority);
    if (!parts) return std::nullopt;
    FeedEndpoint endpoint{std::string(scheme), std::string(parts->host), std::string(parts->port)};
    if (endpoint.port.empty()) endpoint.port = scheme == "http" ? "80" : "443";
    return endpoint;
}

}  // namespace pelmora
