/*
 * Decides whether an address belongs to one fixed origin, and rewrites a private link into its
 * normal form. parts() is the gate that normalize, navigation_allowed and request_allowed go
 * through: it checks the raw text, cuts it with split_address and compares the pieces with the
 * origin's, which the constructor cut by the same function. Each caller then adds its own rules
 * for scheme and path. A refusal travels as an exception from refuse(), which the two noexcept
 * questions turn into false.
 */
#include "desktop_overlay/policy/feed_policy.h"

#include <algorithm>
#include <set>

#include "desktop_overlay/base/ascii.h"
#include "desktop_overlay/base/utf8.h"
#include "desktop_overlay/failures.h"

namespace pelmora {

namespace {

constexpr std::size_t MAX_LINK_CODE_POINTS = 4096;
constexpr std::string_view FEED_PATH = "/sim-overlay";
constexpr std::string_view STATIC_PREFIX = "/static/";
constexpr std::string_view SOCKET_PATH = "/ws/overlay";
constexpr std::size_t KEY_LENGTH = 43;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads raw bytes as UTF-8, one U+FFFD for each maximal invalid subpart.
void append_decoded_utf8(std::string& out, std::string_view bytes) {
    // The loop ends only because next_code_point moves pos forward on an invalid sequence too.
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t start = pos;
        if (const auto cp = detail::next_code_point(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
        } else {
            detail::append_utf8(out, detail::REPLACEMENT_CHARACTER);
        }
    }
}

// Plus signs become spaces before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
// gives "a b+c". The other order would turn both into spaces.
std::string decode_form_component(std::string_view text) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return percent_decode(spaced);
}

bool is_socket_scheme(std::string_view scheme) { return scheme == "ws" || scheme == "wss"; }

// The accepted characters are all ones that form_encode leaves alone, so a key enters the normal
// link unchanged.
bool is_key(std::string_view value) {
    return value.size() == KEY_LENGTH && std::all_of(value.begin(), value.end(), [](char c) {
               return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-';
           });
}

[[noreturn]] void refuse() { throw InvalidValueError(std::string(LINK_ERROR)); }

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string run;
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            // Characters outside ASCII pass through untouched, never merged with escapes.
            const std::size_t start = i;
            while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) ++i;
            out.append(text.substr(start, i - start));
            continue;
        }
        // Gathers the bytes of a whole ASCII stretch before reading them as UTF-8, because one
        // character may need several escapes: "%C3%A9" gives the bytes C3 A9, which are one
        // character. Decoding each escape alone would give two replacement characters.
        run.clear();
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
            // The bound is tested first, so a "%" near the end never reads past the text. Decoded
            // bytes are not looked at again: "%252F" gives "%2F", not "/".
            if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
                run += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
                i += 3;
            } else {
                run += text[i];
                ++i;
            }
        }
        append_decoded_utf8(out, run);
    }
    return out;
}

FormPairs form_decode(std::string_view text, bool keep_blank_values) {
    FormPairs pairs;
    std::size_t start = 0;
    // The bound is inclusive so that the last step, which sets start to one past the size, is what
    // ends the loop. A text ending in "&" gets one more round with an empty piece, which is
    // skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        // Only the first "=" separates: "a=b=c" has the value "b=c". With no "=" the name is the
        // whole piece and the value is empty, the same result as for "a=".
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (value.empty() && !keep_blank_values) continue;
        pairs.emplace_back(decode_form_component(name), decode_form_component(value));
    }
    return pairs;
}

std::string form_encode(const FormPairs& pairs) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto encode = [](std::string& out, std::string_view text) {
        for (const char c : text) {
            // Where char is signed, a byte above 0x7F is negative, and shifting it directly would
            // index outside HEX.
            const auto byte = static_cast<unsigned char>(c);
            if (is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '.' || c == '-' || c == '~') {
                out += c;
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += HEX[byte >> 4];
                out += HEX[byte & 0x0F];
            }
        }
    };
    std::string out;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (k > 0) out += '&';
        encode(out, pairs[k].first);
        out += '=';
        encode(out, pairs[k].second);
    }
    return out;
}

SplitAddress split_address(std::string_view text) {
    SplitAddress parts;
    std::string_view rest = text;

    // A colon ends a scheme only if what stands before it is a letter followed by scheme
    // characters. Otherwise nothing is cut off: "/a:b" has no scheme and stays whole as the path.
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && colon > 0 && is_ascii_letter(text[0]) &&
        std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
        })) {
        parts.scheme = detail::ascii_lower(text.substr(0, colon));
        rest = text.substr(colon + 1);
    }

    if (rest.starts_with("//")) {
        const std::size_t end = rest.find_first_of("/?#", 2);
        const std::size_t stop = end == std::string_view::npos ? rest.size() : end;
        parts.netloc = std::string(rest.substr(2, stop - 2));
        rest = rest.substr(stop);
    }

    // The fragment must come off before the query, since a "?" after "#" belongs to the fragment:
    // "/p#a?b" has the fragment "a?b" and no query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
        parts.query = std::string(rest.substr(mark + 1));
        rest = rest.substr(0, mark);
    }
    parts.path = std::string(rest);

    // The last "@" ends the user information, which also stays in netloc. For "@host" both
    // username and password are empty, so only a comparison of netloc can notice it.
    if (const std::size_t at = parts.netloc.rfind('@'); at != std::string::npos) {
        const std::string_view userinfo = std::string_view(parts.netloc).substr(0, at);
        const std::size_t sep = userinfo.find(':');
        parts.username = std::string(userinfo.substr(0, sep));
        if (sep != std::string_view::npos) parts.password = std::string(userinfo.substr(sep + 1));
    }
    return parts;
}

// The members are initialized in the order the class declares them, and each one reads the one
// before. The split must read origin_, because the parameter has been moved from by then.
FeedPolicy::FeedPolicy(std::string origin)
    : origin_(std::move(origin)),
      origin_parts_(split_address(origin_)),
      socket_scheme_(origin_parts_.scheme == "https" ? "wss" : "ws") {}

SplitAddress FeedPolicy::parts(std::string_view value) const {
    // The limit counts code points, not bytes, so a link with characters outside ASCII may take
    // more bytes than the limit's number.
    const auto length = detail::code_point_count(value);
    if (!length || *length > MAX_LINK_CODE_POINTS) refuse();
    // Refuses spaces and control characters anywhere in the text. Without the cast, bytes outside
    // ASCII would be negative where char is signed and be refused here as well.
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 33; })) {
        refuse();
    }
    SplitAddress split = split_address(value);
    // A socket address is held to the socket counterpart of the origin's scheme: an https origin
    // accepts wss and refuses ws.
    const std::string& expected = is_socket_scheme(split.scheme) ? socket_scheme_ : origin_parts_.scheme;
    // An exact comparison with the origin's network location also refuses every malformed
    // one (brackets, odd characters), another letter case, a port and user information.
    if (split.scheme != expected || split.netloc != origin_parts_.netloc || !split.username.empty() ||
        !split.password.empty() || value.find('\\') != std::string_view::npos) {
        refuse();
    }
    // Decoded for this test only, so "/static/%2e%2e/x" is refused like "/static/../x". The
    // returned path keeps its escapes, and callers compare it as written.
    const std::string decoded_path = percent_decode(split.path);
    if (decoded_path.find("/../") != std::string::npos || decoded_path.find("/./") != std::string::npos) {
        refuse();
    }
    return split;
}

std::string FeedPolicy::normalize(std::string_view value) const {
    const SplitAddress split = parts(value);
    // parts() also lets the socket scheme through, so the scheme is tested again here.
    if (split.scheme != origin_parts_.scheme || split.path != FEED_PATH) refuse();

    const FormPairs fragment = form_decode(split.fragment);
    // form_decode keeps duplicates and blank values, so a second pair of any kind makes the size 2
    // and the link is refused.
    if (fragment.size() != 1 || fragment[0].first != "key" || !is_key(fragment[0].second)) {
        refuse();
    }

    FormPairs kept;
    std::set<std::string> names;
    for (const auto& [name, pair_value] : form_decode(split.query)) {
        // Names are compared after decoding, so "%6Bey" counts as "key". A repeated name is
        // refused even when a single one would merely be dropped below.
        if (!names.insert(name).second || name == "demo" || name == "key") refuse();
        if (name == "units" || name == "opacity" || name == "widgets") {
            kept.emplace_back(name, pair_value);
        }
    }
    // A preset or transparent pair in the incoming link was dropped by the filter above, so each
    // appears once with its fixed value. This is what lets a normal link pass through again
    // unchanged.
    kept.emplace_back("preset", "broadcast");
    kept.emplace_back("transparent", "1");

    return split.scheme + "://" + split.netloc + split.path + "?" + form_encode(kept) + "#" +
           form_encode({{"key", fragment[0].second}});
}

bool FeedPolicy::navigation_allowed(std::string_view url) const noexcept {
    try {
        const SplitAddress split = parts(url);
        return split.scheme == origin_parts_.scheme && split.path == FEED_PATH;
    } catch (...) {
        // Catches everything, since an exception leaving a noexcept function would end the
        // program; a failed allocation therefore also answers no.
        return false;
    }
}

bool FeedPolicy::request_allowed(std::string_view url, std::string_view method) const noexcept {
    if (method != "GET") return false;
    try {
        const SplitAddress split = parts(url);
        if (is_socket_scheme(split.scheme)) {
            return split.path == SOCKET_PATH && split.query.empty() && split.fragment.empty();
        }
        // The prefix ends in a slash, so "/staticfile" does not match. An escaped spelling such as
        // "/st%61tic/a" does not match either.
        return split.path == FEED_PATH || split.path.starts_with(STATIC_PREFIX);
    } catch (...) {
        return false;
    }
}

}  // namespace pelmora
