/*
 * Pins down how links and requests are judged against one feed origin, mostly as tables of input
 * and expected result run through a FeedPolicy. The normalize tests turn a pasted link into its
 * one normal form or expect a refusal, while the request and navigation tests expect a plain yes
 * or no. The later tests exercise the free functions below that level, which split an address,
 * decode percent escapes, and read and write form pairs. The tests share only constants, so they
 * can run in any order.
 */
#include "desktop_overlay/policy/feed_policy.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_overlay/failures.h"

namespace pelmora::test {
namespace {

// Tests name their origin so that they do not depend on the one the build was configured with.
const std::string ORIGIN = "https://feed.pelmora.example";
// Exactly 43 characters, the length a key must have: 26 letters, 10 digits, two signs and 5
// capitals. It starts with "a" because one case below writes that first character as %61 and
// expects this same key back.
const std::string KEY = "abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE";
// Built from ORIGIN, so it must stay below it: constants of one source file are initialised in the
// order they are written.
const std::string FEED = ORIGIN + "/sim-overlay";

// No query and an empty query give different links: without a value there is no question mark at
// all, while an empty string gives "?" directly followed by the fragment.
std::string link_with_query(const std::optional<std::string>& query) {
    return FEED + (query ? "?" + *query : "") + "#key=" + KEY;
}

// Refusals must carry exactly LINK_ERROR, whatever the cause, and nothing of the link.
void expect_refused(const FeedPolicy& policy, const std::string& value) {
    // Only InvalidValueError counts as a refusal. Another exception type leaves this helper and
    // fails the test that called it.
    try {
        const std::string normal = policy.normalize(value);
        ADD_FAILURE() << "accepted, normal form " << normal;
    } catch (const InvalidValueError& error) {
        // Wrapping the constant in a std::string makes this compare text; two C string pointers
        // would be compared by address.
        EXPECT_EQ(error.what(), std::string(LINK_ERROR));
    }
}

TEST(FeedPolicy, DefaultOriginIsTheConfiguredFeedOrigin) {
    EXPECT_EQ(FeedPolicy().origin(), FEED_ORIGIN);
    EXPECT_TRUE(FEED_ORIGIN.starts_with("https://") || FEED_ORIGIN.starts_with("http://127.0.0.1:"));
}

// Both members hold the query alone, without its question mark; the test adds the page address and
// the key around them.
struct QueryCase {
    std::optional<std::string> pasted;
    std::optional<std::string> normal;  // nothing: refused
};

// Kept pairs stay in the order they were pasted, other names are dropped, and the fixed pair
// preset=broadcast&transparent=1 comes last. So "preset=race&units=metric&transparent=0" loses its
// own preset and transparent and becomes "units=metric&preset=broadcast&transparent=1".
TEST(FeedPolicyNormalize, QueryOfTheNormalForm) {
    // Names are compared after decoding and with their case: "unit%73" is a second "units" and is
    // refused, "k%65y" is a refused "key", but "DEMO" is merely an unknown name and is dropped. A
    // semicolon separates nothing, so "a=1;units=metric" is one pair named "a" and its units go
    // with it.
    const std::vector<QueryCase> cases = {
        {std::nullopt, "preset=broadcast&transparent=1"},
        {"", "preset=broadcast&transparent=1"},
        {"units=metric&theme=dark&widgets=fuel%2Ccoach",
         "units=metric&widgets=fuel%2Ccoach&preset=broadcast&transparent=1"},
        {"opacity=80&units=imperial", "opacity=80&units=imperial&preset=broadcast&transparent=1"},
        {"preset=race&units=metric&transparent=0", "units=metric&preset=broadcast&transparent=1"},
        {"units=metric%20x", "units=metric+x&preset=broadcast&transparent=1"},
        {"units=metric+x", "units=metric+x&preset=broadcast&transparent=1"},
        {"widgets=fuel,coach", "widgets=fuel%2Ccoach&preset=broadcast&transparent=1"},
        {"units=m%c3%a9tric", "units=m%C3%A9tric&preset=broadcast&transparent=1"},
        {"units=%FF", "units=%EF%BF%BD&preset=broadcast&transparent=1"},
        {"opacity=50%", "opacity=50%25&preset=broadcast&transparent=1"},
        {"units", "units=&preset=broadcast&transparent=1"},
        {"units=metric&&opacity=", "units=metric&opacity=&preset=broadcast&transparent=1"},
        {"a=1;units=metric", "preset=broadcast&transparent=1"},
        {"DEMO=1", "preset=broadcast&transparent=1"},
        {"units=metric&units=imperial", std::nullopt},
        {"units=metric&unit%73=imperial", std::nullopt},
        {"demo=1", std::nullopt},
        {"demo", std::nullopt},
        {"key=x", std::nullopt},
        {"k%65y=x", std::nullopt},
        // Beyond the table: equal duplicates, duplicates of dropped names, raw non-ASCII
        // and DEL, which the control-character rule lets through.
        {"units=metric&units=metric", std::nullopt},
        {"theme=dark&theme=light", std::nullopt},
        {"units=m\xC3\xA9tric", "units=m%C3%A9tric&preset=broadcast&transparent=1"},
        {"units=a\x7F", "units=a%7F&preset=broadcast&transparent=1"},
        {"widgets=a~b_c.d-e", "widgets=a~b_c.d-e&preset=broadcast&transparent=1"},
    };
    const FeedPolicy policy(ORIGIN);
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.pasted.value_or("<no query>"));
        const std::string link = link_with_query(c.pasted);
        // A refused link has no normal form, so the checks below apply only to accepted ones.
        if (!c.normal) {
            expect_refused(policy, link);
            continue;
        }
        const std::string normal = policy.normalize(link);
        EXPECT_EQ(normal, FEED + "?" + *c.normal + "#key=" + KEY);
        // Normalizing twice must change nothing. The normal form already ends with the preset and
        // transparent pairs, so this fails if they are appended without dropping those already
        // there, or if escapes such as %2C are encoded again.
        EXPECT_EQ(policy.normalize(normal), normal);
        // The two checks must agree: a normal form that navigation refused could never be opened.
        EXPECT_TRUE(policy.navigation_allowed(normal));
    }
}

// Unlike QueryCase, both members are whole links, so a case can vary the scheme, host, path and
// fragment too.
struct LinkCase {
    std::string link;
    std::optional<std::string> normal;  // nothing: refused
};

TEST(FeedPolicyNormalize, WholeLinks) {
    // What follows the page address when the pasted link has no query pair to keep.
    const std::string tail = "?preset=broadcast&transparent=1#key=" + KEY;
    // Only the scheme may differ in case. In the fragment, empty pieces around "&" are ignored and
    // escapes are decoded before the key is checked. The cases that drop the first character and
    // add ".", "+" or "%2B" still decode to 43 characters, so they are refused for the character
    // and not for the length. The NUL is appended as a char, since inside a literal it would end
    // the text there.
    const std::vector<LinkCase> cases = {
        {"HTTPS://feed.pelmora.example/sim-overlay#key=" + KEY, FEED + tail},
        {"Https://feed.pelmora.example/sim-overlay?#key=" + KEY, FEED + tail},
        // The network location must be the origin's, character for character.
        {"https://FEED.pelmora.example/sim-overlay#key=" + KEY, std::nullopt},
        {"https://feed.pelmora.example:443/sim-overlay#key=" + KEY, std::nullopt},
        {"https://feed.pelmora.example./sim-overlay#key=" + KEY, std::nullopt},
        {"https://user@feed.pelmora.example/sim-overlay#key=" + KEY, std::nullopt},
        {"https://:secret@feed.pelmora.example/sim-overlay#key=" + KEY, std::nullopt},
        {"https://@feed.pelmora.example/sim-overlay#key=" + KEY, std::nullopt},
        {"https://[feed.pelmora.example/sim-overlay#key=" + KEY, std::nullopt},
        {"https://other.example/sim-overlay#key=" + KEY, std::nullopt},
        {"//feed.pelmora.example/sim-overlay#key=" + KEY, std::nullopt},
        {"http://feed.pelmora.example/sim-overlay#key=" + KEY, std::nullopt},
        {"wss://feed.pelmora.example/sim-overlay#key=" + KEY, std::nullopt},
        // The path as written.
        {FEED + "/#key=" + KEY, std::nullopt},
        {ORIGIN + "/sim%2Doverlay#key=" + KEY, std::nullopt},
        {ORIGIN + "/Sim-overlay#key=" + KEY, std::nullopt},
        {ORIGIN + "/x/../sim-overlay#key=" + KEY, std::nullopt},
        // The fragment: exactly one pair "key" with 43 allowed characters, after decoding.
        {FEED + "#key=" + KEY + "&", FEED + tail},
        {FEED + "#&key=" + KEY, FEED + tail},
        {FEED + "#k%65y=" + KEY, FEED + tail},
        {FEED + "#key=%61" + KEY.substr(1), FEED + tail},
        {FEED + "#key=" + KEY + "&units=metric", std::nullopt},
        {FEED + "#key=" + KEY + "&key=" + KEY, std::nullopt},
        {FEED + "#key=" + KEY.substr(1), std::nullopt},
        {FEED + "#key=" + KEY + "x", std::nullopt},
        {FEED + "#key=" + KEY.substr(1) + ".", std::nullopt},
        {FEED + "#key=" + KEY.substr(1) + "+", std::nullopt},
        {FEED + "#key=" + KEY.substr(1) + "%2B", std::nullopt},
        {FEED + "#Key=" + KEY, std::nullopt},
        {FEED, std::nullopt},
        {FEED + "#", std::nullopt},
        {FEED + "#key", std::nullopt},
        {FEED + "#key=", std::nullopt},
        // Characters refused anywhere.
        {FEED + "?units=a\\b#key=" + KEY, std::nullopt},
        {FEED + "#key=" + KEY + "\\", std::nullopt},
        {FEED + "?units=a b#key=" + KEY, std::nullopt},
        {FEED + "?units=a\tb#key=" + KEY, std::nullopt},
        {FEED + "#key=" + KEY + "\n", std::nullopt},
        {" " + FEED + "#key=" + KEY, std::nullopt},
        {std::string(FEED + "?units=a") + '\0' + "#key=" + KEY, std::nullopt},
        // Text that is not UTF-8 (a stray byte, an overlong slash, a surrogate).
        {FEED + "?units=\xFF#key=" + KEY, std::nullopt},
        {FEED + "?units=\xC0\xAF#key=" + KEY, std::nullopt},
        {FEED + "?units=\xED\xA0\x80#key=" + KEY, std::nullopt},
        {"", std::nullopt},
        {"about:blank", std::nullopt},
    };
    const FeedPolicy policy(ORIGIN);
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.link);
        if (c.normal) {
            EXPECT_EQ(policy.normalize(c.link), *c.normal);
        } else {
            expect_refused(policy, c.link);
        }
    }
}

TEST(FeedPolicyNormalize, LengthCountsCodePoints) {
    const FeedPolicy policy(ORIGIN);
    // All ASCII, so its size in bytes is also its number of characters: 93 with this origin and
    // key.
    const std::string base = FEED + "?pad=#key=" + KEY;
    // Pad a dropped pair with two-byte characters: the limit is on characters, not bytes.
    const auto padded = [&](std::size_t characters) {
        // The number asked for must be at least the size of base, because the subtraction is
        // unsigned and would wrap round to a huge count.
        std::string padding;
        for (std::size_t k = 0; k < characters - base.size(); ++k) padding += "\xC3\xA9";
        return FEED + "?pad=" + padding + "#key=" + KEY;
    };
    // 4096 characters take 4003 two-byte ones after the 93 of base, 8099 bytes in all, so a limit
    // counted in bytes would refuse this link. The pad pair is then dropped, which leaves the
    // normal form short.
    EXPECT_EQ(policy.normalize(padded(4096)), FEED + "?preset=broadcast&transparent=1#key=" + KEY);
    expect_refused(policy, padded(4097));
}

TEST(FeedPolicyNormalize, NormalFormIsStableAndAscii) {
    const FeedPolicy policy(ORIGIN);
    // Three kinds of input at once: a comma that must be escaped, the cut-off sequence %E2%82 that
    // becomes a single U+FFFD, and a raw four-byte character that comes out as four escapes.
    const std::string normal =
        policy.normalize(FEED + "?widgets=fuel,coach&units=%E2%82&opacity=\xF0\x9F\x98\x80#k%65y=" + KEY);
    EXPECT_EQ(normal, FEED +
                          "?widgets=fuel%2Ccoach&units=%EF%BF%BD&opacity=%F0%9F%98%80"
                          "&preset=broadcast&transparent=1#key=" +
                          KEY);
    EXPECT_EQ(policy.normalize(normal), normal);
}

// With a plain http origin the port is part of the location that must match, and https is refused
// just as http is for an https origin. The socket scheme is refused here as well, since normalize
// takes page links only.
TEST(FeedPolicyNormalize, LoopbackOriginKeepsItsSchemeAndPort) {
    const FeedPolicy policy("http://127.0.0.1:8765");
    EXPECT_EQ(policy.normalize("HTTP://127.0.0.1:8765/sim-overlay#key=" + KEY),
              "http://127.0.0.1:8765/sim-overlay?preset=broadcast&transparent=1#key=" + KEY);
    expect_refused(policy, "https://127.0.0.1:8765/sim-overlay#key=" + KEY);
    expect_refused(policy, "http://127.0.0.1/sim-overlay#key=" + KEY);
    expect_refused(policy, "ws://127.0.0.1:8765/sim-overlay#key=" + KEY);
}

// The method stands first here, but request_allowed takes the address first.
struct RequestCase {
    std::string method;
    std::string url;
    bool allowed;
};

// Page and static addresses may carry a query and fragment, while the socket allows only empty
// ones. The method must be exactly "GET". A path segment that is "." or "..", written plainly or
// escaped, is refused, yet "..x" is an ordinary name and "/../" inside a query is no path. A
// backslash is refused even in the query.
TEST(FeedPolicyRequest, MethodAndAddress) {
    const std::string socket = "wss://feed.pelmora.example/ws/overlay";
    const std::vector<RequestCase> cases = {
        {"GET", FEED + "?units=metric&t=3#key=" + KEY, true},
        {"GET", FEED, true},
        {"POST", FEED + "#key=" + KEY, false},
        {"get", FEED + "#key=" + KEY, false},
        {"", FEED, false},
        {"GET ", FEED, false},
        {"GET", ORIGIN + "/static/", true},
        {"GET", ORIGIN + "/static/a/b.css?v=1", true},
        {"GET", ORIGIN + "/static/app.js#x", true},
        {"GET", ORIGIN + "/static", false},
        {"GET", ORIGIN + "/Static/a.css", false},
        {"GET", ORIGIN + "/", false},
        {"GET", ORIGIN, false},
        {"GET", ORIGIN + "/sim-overlay/x", false},
        {"GET", ORIGIN + "/static/%2e%2e/x", false},
        {"GET", ORIGIN + "/static/%2E%2E/x", false},
        {"GET", ORIGIN + "/static/../x", false},
        {"GET", ORIGIN + "/static/./x", false},
        {"GET", ORIGIN + "/static/%2e/x", false},
        {"GET", ORIGIN + "/static/..x/y", true},
        {"GET", ORIGIN + "/static/a.css?p=/../", true},
        {"GET", ORIGIN + "/static/a.css?p=\\", false},
        {"GET", ORIGIN + "/static/a b.css", false},
        {"GET", "https://feed.pelmora.example:443/static/a.css", false},
        {"GET", "https://x@feed.pelmora.example/static/a.css", false},
        {"GET", "https://cdn.example/static/a.css", false},
        {"GET", socket, true},
        {"GET", socket + "?", true},
        {"GET", socket + "#", true},
        {"GET", socket + "?#", true},
        {"GET", "WSS://feed.pelmora.example/ws/overlay", true},
        {"POST", socket, false},
        {"GET", socket + "?t=1", false},
        {"GET", socket + "#a", false},
        {"GET", socket + "/", false},
        {"GET", "ws://feed.pelmora.example/ws/overlay", false},
        {"GET", "https://feed.pelmora.example/ws/overlay", false},
        {"GET", "wss://feed.pelmora.example/static/x", false},
        {"GET", "wss://feed.pelmora.example/sim-overlay", false},
        {"GET", "wss://feed.pelmora.example:443/ws/overlay", false},
        {"GET", "about:blank", false},
        {"GET", "data:text/html,<p>hi</p>", false},
        {"GET", "blob:https://feed.pelmora.example/5d1b1e7a", false},
        {"GET", "file:///C:/Windows/win.ini", false},
        {"GET", ORIGIN + "/static/\xFF.css", false},
        {"GET", "", false},
    };
    const FeedPolicy policy(ORIGIN);
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.method + " " + c.url);
        EXPECT_EQ(policy.request_allowed(c.url, c.method), c.allowed);
    }
}

// The socket scheme is paired with the origin's: ws goes with http and wss with https, never
// crosswise.
TEST(FeedPolicyRequest, SocketSchemeFollowsTheOrigin) {
    const FeedPolicy loopback("http://127.0.0.1:8765");
    EXPECT_TRUE(loopback.request_allowed("ws://127.0.0.1:8765/ws/overlay", "GET"));
    EXPECT_FALSE(loopback.request_allowed("wss://127.0.0.1:8765/ws/overlay", "GET"));
    EXPECT_TRUE(loopback.request_allowed("http://127.0.0.1:8765/static/a.js", "GET"));
    EXPECT_FALSE(loopback.request_allowed("https://127.0.0.1:8765/static/a.js", "GET"));
}

struct NavigationCase {
    std::string url;
    bool allowed;
};

TEST(FeedPolicyNavigation, OnlyTheFeedPage) {
    const std::vector<NavigationCase> cases = {
        {FEED + "?units=metric&preset=broadcast&transparent=1&load=7#key=" + KEY, true},
        {FEED, true},
        {FEED + "?demo=1", true},
        {"HTTPS://feed.pelmora.example/sim-overlay", true},
        {FEED + "/", false},
        {ORIGIN + "/static/a.css", false},
        {"wss://feed.pelmora.example/sim-overlay", false},
        {"wss://feed.pelmora.example/ws/overlay", false},
        {"https://evil.example/sim-overlay", false},
        {"https://feed.pelmora.example@evil.example/sim-overlay", false},
        {FEED + "?a=\\", false},
        {"about:blank", false},
        {"javascript:alert(1)", false},
    };
    const FeedPolicy policy(ORIGIN);
    for (const NavigationCase& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(policy.navigation_allowed(c.url), c.allowed);
    }
}

TEST(FeedPolicyParts, ChecksAndSplits) {
    const FeedPolicy policy(ORIGIN);
    // The scheme comes back in lower case, and the query and fragment without their "?" and "#". A
    // socket address is accepted here because wss belongs to the https origin.
    const SplitAddress split = policy.parts("WSS://feed.pelmora.example/ws/overlay?a#b");
    EXPECT_EQ(split.scheme, "wss");
    EXPECT_EQ(split.netloc, "feed.pelmora.example");
    EXPECT_EQ(split.path, "/ws/overlay");
    EXPECT_EQ(split.query, "a");
    EXPECT_EQ(split.fragment, "b");
    EXPECT_THROW(policy.parts("ws://feed.pelmora.example/ws/overlay"), InvalidValueError);
    // The escaped dot segment is refused outside /static/ too.
    EXPECT_THROW(policy.parts(ORIGIN + "/a/%2e/b"), InvalidValueError);
}

// The values of split are, in order, scheme, network location, path, query and fragment, then the
// two parts of the user information before the host.
struct SplitCase {
    std::string text;
    SplitAddress split;
};

// The fragment starts at the first "#" and the query at the first "?" before it, so
// "host#frag?not-query" has no query. User information ends at the last "@" and divides at its
// first colon: "u:p:w@x@host" gives "u" and "p:w@x". A scheme must start with a letter and hold no
// underscore, otherwise the whole text is the path. Host case is kept.
TEST(SplitAddress, TextualRules) {
    const std::vector<SplitCase> cases = {
        {"HTTPS://Host.Example/a/b?q=1#f", {"https", "Host.Example", "/a/b", "q=1", "f", "", ""}},
        {"https://host#frag?not-query", {"https", "host", "", "", "frag?not-query", "", ""}},
        {"https://host?q#f#g", {"https", "host", "", "q", "f#g", "", ""}},
        {"https://host/p?a?b", {"https", "host", "/p", "a?b", "", "", ""}},
        {"https://u:p:w@x@host/", {"https", "u:p:w@x@host", "/", "", "", "u", "p:w@x"}},
        {"https://user@host", {"https", "user@host", "", "", "", "user", ""}},
        {"https://@host", {"https", "@host", "", "", "", "", ""}},
        {"https:///path", {"https", "", "/path", "", "", "", ""}},
        {"//host/p", {"", "host", "/p", "", "", "", ""}},
        {"a+b.c-d:rest", {"a+b.c-d", "", "rest", "", "", "", ""}},
        {"a_b:rest", {"", "", "a_b:rest", "", "", "", ""}},
        {"1http://host", {"", "", "1http://host", "", "", "", ""}},
        {":no-scheme", {"", "", ":no-scheme", "", "", "", ""}},
        {"about:blank", {"about", "", "blank", "", "", "", ""}},
        {"https:/host/p", {"https", "", "/host/p", "", "", "", ""}},
        {"", {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_address(c.text), c.split);
    }
}

struct DecodeCase {
    std::string text;
    std::string decoded;
};

// Decoding happens once, so "%25%41" gives "%A" and stops there. Incomplete or non-hexadecimal
// escapes stay as written, and "+" stays a plus, unlike in form_decode. Some expected texts are
// split into two literals because "A" is a hexadecimal digit and would otherwise be read as part
// of the escape before it.
TEST(PercentDecode, EscapesWithinAsciiRuns) {
    const std::vector<DecodeCase> cases = {
        {"%41%62c", "Abc"},
        {"%c3%a9", "\xC3\xA9"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"100%", "100%"},
        {"a+b", "a+b"},
        {"%25%41", "%A"},
        // One U+FFFD per maximal invalid subpart.
        {"%C3", "\xEF\xBF\xBD"},
        {"%E2%82", "\xEF\xBF\xBD"},
        {"%E2%82A",
         "\xEF\xBF\xBD"
         "A"},
        {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%E0%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%F0%90%80", "\xEF\xBF\xBD"},
        {"%FF%FE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Characters outside ASCII pass through and are never joined with an escape.
        {"\xC3\xA9%41",
         "\xC3\xA9"
         "A"},
        {"%C3\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
        {"", ""},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percent_decode(c.text), c.decoded);
    }
}

// Each text is decoded twice: once keeping pairs with an empty value, once leaving them out.
struct FormCase {
    std::string text;
    FormPairs with_blanks;
    FormPairs without_blanks;
};

// The text is cut at "&", and each piece at its first "=", before escapes are decoded, so
// "n%3D=v%26w" stays one pair of "n=" and "v&w". A blank is judged by the value alone: "=x"
// survives without blanks, "a=" does not. Empty pieces, as in "&&&", give no pair either way.
TEST(FormDecode, PairsInOrder) {
    const std::vector<FormCase> cases = {
        {"", {}, {}},
        {"&&&", {}, {}},
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"a", {{"a", ""}}, {}},
        {"a=&b=1", {{"a", ""}, {"b", "1"}}, {{"b", "1"}}},
        {"=", {{"", ""}}, {}},
        {"=x", {{"", "x"}}, {{"", "x"}}},
        {"a=1=2", {{"a", "1=2"}}, {{"a", "1=2"}}},
        {"&a=1&&b&", {{"a", "1"}, {"b", ""}}, {{"a", "1"}}},
        {"a=1;b=2", {{"a", "1;b=2"}}, {{"a", "1;b=2"}}},
        {"a+b=c+d%2B", {{"a b", "c d+"}}, {{"a b", "c d+"}}},
        {"n%3D=v%26w", {{"n=", "v&w"}}, {{"n=", "v&w"}}},
        {"x=+", {{"x", " "}}, {{"x", " "}}},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The second argument is left out, which checks that blanks are kept by default.
        EXPECT_EQ(form_decode(c.text), c.with_blanks);
        EXPECT_EQ(form_decode(c.text, false), c.without_blanks);
    }
}

TEST(FormEncode, UnreservedBytesOnly) {
    EXPECT_EQ(form_encode({}), "");
    EXPECT_EQ(form_encode({{"", ""}}), "=");
    // Letters, digits and "~", ".", "_", "-" stay as they are, a space becomes "+", and other
    // bytes become escapes with capital digits. A literal plus must turn into %2B, or it would be
    // read back as a space.
    EXPECT_EQ(form_encode({{"a b", "/,%~._-"}, {"Z9", "&=+?#"}}), "a+b=%2F%2C%25~._-&Z9=%26%3D%2B%3F%23");
    EXPECT_EQ(form_encode({{"\xC3\xA9", "\xF0\x9F\x98\x80"}}), "%C3%A9=%F0%9F%98%80");
    // The length 3 is given because the text starts with a NUL, which would otherwise leave an
    // empty string.
    EXPECT_EQ(form_encode({{"ctl", std::string("\x00\x1F\x7F", 3)}}), "ctl=%00%1F%7F");
    // Names and values hold the separators themselves, an empty name and an empty value. The round
    // trip relies on form_decode keeping blanks, since the pair "x" would be lost without them.
    const FormPairs pairs = {{"a b&c", "d=e+f%"}, {"", "\xC3\xA9"}, {"x", ""}};
    EXPECT_EQ(form_decode(form_encode(pairs)), pairs);
}

}  // namespace
}  // namespace pelmora::test
