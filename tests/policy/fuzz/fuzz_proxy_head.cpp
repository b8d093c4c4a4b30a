// Properties of the relay's request reading on arbitrary bytes: nothing crashes or hangs; a
// complete head ends with its blank line within the limit, and a shorter read or a smaller
// limit never finds a different head; whatever is admitted goes to the feed origin only, with
// a Host that names it, and a GET or HEAD admitted carries no body; an admitted request
// passed on directly keeps its head but for the target's origin form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop_overlay/policy/proxy_request.h"
#include "tests/policy/fuzz/fuzz_property.h"

namespace {

using pelmora::test::require;

using namespace pelmora;

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool same_request(const ProxyRequest& a, const ProxyRequest& b) {
    return a.method == b.method && a.target == b.target && a.head_size == b.head_size && a.body_size == b.body_size &&
           a.host == b.host;
}

void check_head_shape(std::string_view bytes, const ProxyHead& head, std::size_t max_head) {
    if (head.state != HeadState::complete) return;
    const ProxyRequest& request = head.request;
    require(request.head_size >= 4 && request.head_size <= max_head, "a head fits the limit");
    require(request.head_size <= bytes.size(), "a head lies within the bytes read");
    require(bytes.substr(request.head_size - 4, 4) == "\r\n\r\n", "a head ends with its blank line");
    require(bytes.substr(0, request.head_size - 2).find("\r\n\r\n") == std::string_view::npos,
            "a head ends at the first blank line");
    require(request.body_size <= (std::uint64_t{1} << 53), "a body length is a plausible one");
    require(!request.method.empty() && !request.target.empty(), "method and target are there");
    for (const char c : request.method + request.target) {
        const auto u = static_cast<unsigned char>(c);
        require(u > 0x20 && u < 0x7F, "method and target are visible ASCII");
    }
    if (request.host) {
        const std::string& host = *request.host;
        for (const char c : host) {
            const auto u = static_cast<unsigned char>(c);
            require((u >= 0x20 || c == '\t') && u != 0x7F, "a Host holds no control bytes");
        }
        require(
            host.empty() || (host.front() != ' ' && host.front() != '\t' && host.back() != ' ' && host.back() != '\t'),
            "a Host comes without the blanks around it");
    }
}

// A read that stops early, or a smaller limit, may leave the head unfinished or refused, but
// never finds a head the whole read does not.
void check_consistent(const ProxyHead& whole, std::string_view bytes, std::size_t size, std::size_t max_head) {
    const ProxyHead part = parse_proxy_head(bytes.substr(0, size), max_head);
    check_head_shape(bytes.substr(0, size), part, max_head);
    if (part.state == HeadState::complete) {
        require(whole.state == HeadState::complete, "a shorter read finds no head the whole one lacks");
        require(same_request(part.request, whole.request), "a shorter read finds the same head");
    }
    if (whole.state == HeadState::complete && size >= whole.request.head_size && max_head >= whole.request.head_size) {
        require(part.state == HeadState::complete, "the whole head read is a complete head");
        require(same_request(part.request, whole.request), "the whole head read gives the same head");
    }
    if (whole.state == HeadState::complete && size < whole.request.head_size) {
        require(part.state != HeadState::complete, "a read shorter than the head is not complete");
    }
}

ProxyRequest request_of(std::string method, std::string_view target,
                        std::optional<std::string_view> host = std::nullopt, std::uint64_t body_size = 0) {
    ProxyRequest request;
    request.method = std::move(method);
    request.target = target;
    if (host) request.host = std::string(*host);
    request.body_size = body_size;
    return request;
}

// An admitted absolute-form request passed on directly: the same request, in origin form.
void check_origin_form(const ProxyRequest& request, const FeedEndpoint& feed) {
    std::string head = request.method + ' ' + request.target + " HTTP/1.1\r\n";
    if (request.host) head += "Host: " + *request.host + "\r\n";
    if (request.body_size > 0) head += "Content-Length: " + std::to_string(request.body_size) + "\r\n";
    head += "\r\n";
    const ProxyHead whole = parse_proxy_head(head);
    // A Host that a head cannot carry as it is.
    if (whole.state != HeadState::complete || !relay_admits(whole.request, feed)) return;
    const ProxyHead direct = parse_proxy_head(origin_form_head(head, whole.request));
    require(direct.state == HeadState::complete, "the origin-form head is a head");
    require(direct.request.head_size <= whole.request.head_size, "the origin-form head is no longer");
    require(direct.request.method == whole.request.method && direct.request.target.front() == '/' &&
                whole.request.target.ends_with(direct.request.target),
            "the origin-form head keeps the method and the target's path");
    require(direct.request.host == whole.request.host && direct.request.body_size == whole.request.body_size,
            "the origin-form head keeps the Host and the length");
}

void check_admission(const ProxyRequest& request) {
    // The origins the relay is tried with, split once, as the relay keeps its own.
    static const FeedEndpoint loopback = *feed_endpoint("http://127.0.0.1:8080");
    static const FeedEndpoint plain = *feed_endpoint("http://feed.example");
    static const FeedEndpoint secure = *feed_endpoint("https://feed.example");
    static const FeedEndpoint bracketed = *feed_endpoint("https://[::1]:8443");
    const std::string target = lowered(request.target);
    const bool connect = request.method == "CONNECT";
    const std::string method = lowered(request.method);
    const std::string host = lowered(request.host.value_or(""));
    const bool bodiless = method == "get" || method == "head";
    if (!connect && (relay_admits(request, loopback) || relay_admits(request, plain))) {
        require(!bodiless || request.body_size == 0, "a GET or HEAD is admitted without a body only");
    }
    if (!connect && relay_admits(request, loopback)) {
        require(!request.host || host == "127.0.0.1:8080", "loopback origin: a Host names it");
        check_origin_form(request, loopback);
    }
    if (!connect && relay_admits(request, plain)) {
        require(!request.host || host == "feed.example" || host == "feed.example:80", "http origin: a Host names it");
    }
    if (relay_admits(request, secure)) {
        require(connect && target == "feed.example:443", "https origin: only a tunnel to its host and port");
        require(!request.host || host == "feed.example" || host == "feed.example:443", "https origin: a Host names it");
    }
    if (relay_admits(request, bracketed)) {
        require(connect && target == "[::1]:8443", "bracketed origin: only a tunnel to its host and port");
        require(!request.host || host == "[::1]:8443", "bracketed origin: a Host names it");
    }
    if (connect && relay_admits(request, loopback)) {
        require(!request.host || host == "127.0.0.1:8080", "loopback origin: a tunnel's Host names it");
    }
    if (relay_admits(request, loopback)) {
        require((connect && target == "127.0.0.1:8080") || (!connect && target.starts_with("http://127.0.0.1:8080/")),
                "loopback origin: a tunnel to it or an address on it");
    }
    if (relay_admits(request, plain)) {
        require((connect && target == "feed.example:80") ||
                    (!connect &&
                     (target.starts_with("http://feed.example/") || target.starts_with("http://feed.example:80/"))),
                "http origin: a tunnel to it or an address on it");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const ProxyHead head = parse_proxy_head(bytes);
    check_head_shape(bytes, head, MAX_PROXY_HEAD);
    if (head.state == HeadState::complete) {
        check_admission(head.request);
        check_consistent(head, bytes, head.request.head_size - 1, MAX_PROXY_HEAD);
        check_consistent(head, bytes, head.request.head_size, MAX_PROXY_HEAD);
    }
    check_consistent(head, bytes, size / 2, MAX_PROXY_HEAD);
    if (size > 0) check_consistent(head, bytes, size - 1, MAX_PROXY_HEAD);
    // A small limit taken from the input, so that the limit's edges are reached.
    const std::size_t small_limit = size > 0 ? 1 + data[0] % 128 : 1;
    const ProxyHead limited = parse_proxy_head(bytes, small_limit);
    check_head_shape(bytes, limited, small_limit);
    if (limited.state == HeadState::complete) {
        require(head.state == HeadState::complete && same_request(limited.request, head.request),
                "a smaller limit finds the same head or none");
    } else if (head.state == HeadState::complete && head.request.head_size <= small_limit) {
        require(false, "a head within a smaller limit is found under it");
    }
    if (limited.state == HeadState::incomplete) {
        require(size < small_limit, "an unfinished head is shorter than the limit");
    }
    // The whole input as a target, so that addresses are explored without a head around them.
    check_admission(request_of("CONNECT", bytes));
    check_admission(request_of("GET", bytes));
    // And as the Host of a request to the feed, with or without a body.
    const std::uint64_t body_size = size > 0 ? data[size - 1] % 2 : 0;
    check_admission(request_of("GET", "http://feed.example/", bytes, body_size));
    check_admission(request_of("POST", "http://127.0.0.1:8080/", bytes, body_size));
    check_admission(request_of("CONNECT", "feed.example:443", bytes));
    check_admission(request_of("CONNECT", "127.0.0.1:8080", bytes));
    return 0;
}
