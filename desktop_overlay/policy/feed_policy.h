#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_overlay/policy/feed_origin.h"

namespace pelmora {

// The one message of every link refusal; it never carries any part of the refused text.
inline constexpr std::string_view LINK_ERROR = "Paste a private Pelmora overlay link from Overlay Atelier.";

// An address cut into its parts by text alone: no case folding of the host, no removal of
// dot segments, no punycode. The scheme is lower case; every other part is as written.
struct SplitAddress {
    std::string scheme, netloc, path, query, fragment, username, password;
    bool operator==(const SplitAddress&) const = default;
};

// Ordered (name, value) pairs of a query or fragment, duplicates kept.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "&"-separated pairs, "+" for a space, percent escapes over UTF-8. Without blank values,
// pairs whose value is empty are dropped.
FormPairs form_decode(std::string_view text, bool keep_blank_values = true);
// Letters, digits and "_.-~" as they are, a space as "+", every other byte as %XX (upper case).
std::string form_encode(const FormPairs& pairs);
// %XX escapes within runs of ASCII characters, read as UTF-8 with U+FFFD for each maximal
// invalid subpart; a "%" without two hexadecimal digits stays; other characters pass through.
std::string percent_decode(std::string_view text);
// The textual splitting rules; never fails and checks nothing.
SplitAddress split_address(std::string_view text);

// The single authority over the addresses the overlay may use, always against one origin.
// Texts are UTF-8; a text that is not valid UTF-8 is refused like any other bad address.
class FeedPolicy {
public:
    explicit FeedPolicy(std::string origin = std::string(FEED_ORIGIN));

    const std::string& origin() const { return origin_; }

    // The private link in its normal form (ASCII only, idempotent).
    // Throws InvalidValueError(LINK_ERROR) for anything that is not a private link.
    std::string normalize(std::string_view value) const;
    // May the main frame go there: the feed page of the origin, any query and fragment.
    bool navigation_allowed(std::string_view url) const noexcept;
    // May the page fetch it: GET only; the feed page, its static assets and its socket.
    bool request_allowed(std::string_view url, std::string_view method) const noexcept;
    // The common address check: the split address of a value on this origin.
    // Throws InvalidValueError(LINK_ERROR).
    SplitAddress parts(std::string_view value) const;

private:
    std::string origin_;
    SplitAddress origin_parts_;
    std::string socket_scheme_;
};

}  // namespace pelmora
