// Properties of the address operations on arbitrary text: nothing crashes or hangs; an
// accepted link is ASCII, stable under normalisation and admitted by the browser checks;
// a refusal says LINK_ERROR and nothing else; form coding round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "desktop_overlay/base/utf8.h"
#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "tests/policy/fuzz/fuzz_property.h"

namespace {

using pelmora::test::require;

using namespace pelmora;

// The cast matters where plain char is signed: a byte such as 0xC3 would be negative there,
// compare below 0x80 and pass as ASCII. Empty text passes.
bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Only a refusal from the first normalize call is caught here. Any other exception, including a
// refusal of text that was already accepted, travels up to the entry point and ends the run.
void check_policy(const FeedPolicy& policy, const std::string& input) {
    bool accepted = false;
    std::string normal;
    try {
        normal = policy.normalize(input);
        accepted = true;
    } catch (const InvalidValueError& error) {
        require(std::string_view(error.what()) == LINK_ERROR, "refusal message is LINK_ERROR");
    }
    const bool navigation = policy.navigation_allowed(input);
    const bool request = policy.request_allowed(input, "GET");
    require(!policy.request_allowed(input, "POST"), "only GET requests");
    // An implication written as a disjunction: it fails only when navigation is allowed and the
    // GET request is not.
    require(!navigation || request, "a navigable address may be requested");
    if (accepted) {
        require(navigation, "an accepted link is navigable as pasted");
        require(is_ascii(normal), "normal form is ASCII");
        require(policy.normalize(normal) == normal, "normal form is stable");
        require(policy.navigation_allowed(normal), "normal form is navigable");
        require(policy.request_allowed(normal, "GET"), "normal form may be requested");
        require(normal.starts_with(policy.origin() + "/sim-overlay?"), "normal form on the origin");
    }
}

void check_form(const std::string& input) {
    const FormPairs pairs = form_decode(input);
    const std::string encoded = form_encode(pairs);
    require(is_ascii(encoded), "form encoding is ASCII");
    // The round trip is demanded only if the count converts to true. Other input must still decode
    // and encode without an exception, and to ASCII.
    if (detail::code_point_count(input)) {
        require(form_decode(encoded) == pairs, "form coding round-trips");
    }
    // Order and duplicates are kept, so the comparison covers them too. Pairs (a, 1), (b, empty),
    // (a, 1) leave (a, 1) twice.
    FormPairs non_blank;
    for (const auto& pair : pairs) {
        if (!pair.second.empty()) non_blank.push_back(pair);
    }
    require(form_decode(input, false) == non_blank, "blank values are the only difference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both policies are built on the first call and reused for later inputs, so no state may be
    // carried from one input to the next.
    static const FeedPolicy secure;
    static const FeedPolicy loopback("http://127.0.0.1:8765");
    const std::string input(reinterpret_cast<const char*>(data), size);
    try {
        check_policy(secure, input);
        check_policy(loopback, input);
        check_form(input);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "unexpected exception: %s\n", error.what());
        std::abort();
    }
    return 0;
}
