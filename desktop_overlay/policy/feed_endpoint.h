#pragma once

// The feed origin's host and port, split once for the engine's switches and for the relay, and
// the split of an authority by which the relay also reads what a request asks for. No Qt.

#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// An authority as written: "host[:port]" or "[v6]:port"; `port` is empty when none was written.
struct Authority {
    std::string_view host;
    std::string_view port;
};

// None for anything else, user information included.
std::optional<Authority> split_authority(std::string_view text);

// The feed origin "scheme://host[:port]": its scheme and host as written, and its port, the
// scheme's (80 for http, else 443) when none is written.
struct FeedEndpoint {
    std::string scheme;
    std::string host;
    std::string port;
};

// None when `origin` is not of that form.
std::optional<FeedEndpoint> feed_endpoint(std::string_view origin);

}  // namespace pelmora
