// The surface's address, script and answer rules, without starting the browser engine.
#include <QString>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/policy/widget_layout.h"
#include "desktop_overlay/surface/overlay_page.h"
#include "desktop_overlay/surface/overlay_window.h"

namespace pelmora::test {
namespace {

using Json = nlohmann::ordered_json;

// Pins down, by exact text, the functions that turn a feed link into the addresses the surface
// loads, build the layout script, and judge navigations, requests and script answers. The address
// tests first pass a link through POLICY.normalize and hand the result to live_address or
// preview_address, so they check the two steps together. The answer tests feed hand-made QVariants
// to the judging functions in place of real page results. POLICY and KEY are constants and no test
// changes shared state, so the tests can run in any order.
const FeedPolicy POLICY("https://feed.example");
// Made of letters, digits, '-' and '_', so URL escaping leaves it alone and the tests can expect
// and search for it verbatim.
const std::string KEY = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

// The link's own pairs come first, then preset, transparent and n, with the fragment last. The
// blank "opacity=" survives here, whereas preview_address drops it.
TEST(LiveAddress, AppendsTheLoadNumberAndKeepsBlankPairsAndKey) {
    const std::string link = POLICY.normalize("https://feed.example/sim-overlay?units=metric&opacity=#key=" + KEY);
    EXPECT_EQ(detail::live_address(POLICY, link, 1),
              "https://feed.example/sim-overlay?units=metric&opacity=&preset=broadcast&transparent=1&n=1#key=" + KEY);
    // The same link with another number gives n=12 in place of n=1: the count is written in full
    // and does not pile up from call to call.
    EXPECT_EQ(detail::live_address(POLICY, link, 12),
              "https://feed.example/sim-overlay?units=metric&opacity=&preset=broadcast&transparent=1&n=12#key=" + KEY);
}

TEST(LiveAddress, KeepsEscapesAsNormalised) {
    // The comma has to come out as %2C and the lower-case %c3%a9 as %C3%A9. Escaping the
    // normalised text a second time would give %252C and fail the comparison.
    const std::string link =
        POLICY.normalize("https://feed.example/sim-overlay?widgets=fuel,coach&units=m%c3%a9tric#key=" + KEY);
    EXPECT_EQ(detail::live_address(POLICY, link, 3),
              "https://feed.example/sim-overlay?widgets=fuel%2Ccoach&units=m%C3%A9tric&preset=broadcast&transparent=1"
              "&n=3#key=" +
                  KEY);
}

TEST(PreviewAddress, DropsBlankPairsAndKeyAndEndsWithDemo) {
    struct Case {
        std::string query;
        std::string expected;
    };
    // The empty query must not leave a stray '&' before preset. A bare "units" counts as blank
    // just as "opacity=" does, so both are dropped, while "50%25" stays escaped and the '+' in
    // "metric+x" stays a plus.
    const std::vector<Case> cases = {
        {"", "preset=broadcast&transparent=1&demo=1"},
        {"units=metric&opacity=", "units=metric&preset=broadcast&transparent=1&demo=1"},
        {"units&widgets=fuel,coach", "widgets=fuel%2Ccoach&preset=broadcast&transparent=1&demo=1"},
        {"opacity=50%25&units=metric+x", "opacity=50%25&units=metric+x&preset=broadcast&transparent=1&demo=1"},
    };
    for (const Case& c : cases) {
        const std::string link = POLICY.normalize("https://feed.example/sim-overlay?" + c.query + "#key=" + KEY);
        const std::string address = detail::preview_address(POLICY, link);
        EXPECT_EQ(address, "https://feed.example/sim-overlay?" + c.expected) << c.query;
        // Should the exact comparison fail, this check and the next tell whether a fragment or the
        // key itself got into the preview's address.
        EXPECT_EQ(address.find('#'), std::string::npos) << c.query;
        EXPECT_EQ(address.find(KEY), std::string::npos) << c.query;
    }
}

TEST(LayoutScript, IsTheExactTextWithTheCompactDocument) {
    // ordered_json keeps keys in the order they were written. The default sorted json would put
    // "scale" before "x" and break the text comparison below.
    const Json panels =
        widget_layout(Json::parse(R"({"version": 1, "widgets": {"fuel": {"x": 40, "y": 860.5, "scale": 1.25}}})"));
    // The second argument ends up in setEditing, which the script reaches only after setLayout has
    // accepted the document; a missing editor or a refusal returns false earlier. The expected
    // document has a space after each colon and comma, which a plain dump() would not write.
    EXPECT_EQ(detail::layout_script(panels, false).toStdString(),
              "(() => { const editor = window.PelmoraOverlayLayout; if (!editor) return false; if (!editor.setLayout("
              R"({"version": 1, "widgets": {"fuel": {"x": 40, "y": 860.5, "scale": 1.25}}})"
              ")) return false; editor.setEditing(false); return true; })()");
    // Without an argument widget_layout gives a document with no widgets, and the script still
    // sends it through setLayout rather than skipping the call.
    EXPECT_EQ(detail::layout_script(widget_layout(), true).toStdString(),
              "(() => { const editor = window.PelmoraOverlayLayout; if (!editor) return false; if (!editor.setLayout("
              R"({"version": 1, "widgets": {}})"
              ")) return false; editor.setEditing(true); return true; })()");
}

// The page refuses a navigation by the text Qt gives by default, which turns "%20" in a query
// into a space; whatever else judges that navigation must come to the same answer.
TEST(NavigationAddress, IsJudgedInTheFormThePageJudgesIt) {
    // The surface's own address, complete with escapes and key fragment, has to pass, or a live
    // load would be refused.
    const std::string live = detail::live_address(
        POLICY, POLICY.normalize("https://feed.example/sim-overlay?units=m%c3%a9tric#key=" + KEY), 1);
    // An unfamiliar query such as preset=driver is allowed, but another path on the same origin is
    // not. The stylesheet refused here as a navigation is accepted as a GET request in the
    // RequestMethod test.
    const std::vector<std::pair<std::string, bool>> cases = {
        {live, true},
        {"https://feed.example/sim-overlay?units=a%20b", false},
        {"https://feed.example/sim-overlay?units=a+b", true},
        {"https://feed.example/sim-overlay?preset=driver", true},
        {"https://feed.example/static/overlay.css", false},
    };
    for (const auto& [address, allowed] : cases) {
        EXPECT_EQ(navigation_allowed(POLICY, QUrl(QString::fromStdString(address))), allowed) << address;
    }
}

// Around the layout script the document script asks which document answered; the answer
// counts only for one stamped document that had finished loading before the script ran.
TEST(LayoutAnswer, CountsOnlyForOneFinishedDocumentBeforeAndAfter) {
    struct Case {
        const char* name;
        QVariant before;
        // Compared by its stamp; it need not say "complete", as the first case shows.
        QVariant after;
        std::optional<std::string> document;
    };
    const auto text = [](const char* json) { return QVariant(QString::fromUtf8(json)); };
    // Equal stamps are not enough: two nulls or two numbers 2 match each other and still give no
    // document, because a stamp must be text. With "2:k1" before and "2:k2" after, both finished,
    // the document changed in between and the answer is dropped.
    const std::vector<Case> cases = {
        {"one finished document", text(R"({"document":"2:k1","complete":true})"), text(R"({"document":"2:k1"})"),
         "2:k1"},
        {"still loading", text(R"({"document":"2:k1","complete":false})"), text(R"({"document":"2:k1"})"),
         std::nullopt},
        {"another document after", text(R"({"document":"2:k1","complete":true})"),
         text(R"({"document":"2:k2","complete":true})"), std::nullopt},
        {"unstamped", text(R"({"document":null,"complete":true})"), text(R"({"document":null})"), std::nullopt},
        {"no answer after", text(R"({"document":"2:k1","complete":true})"), QVariant(), std::nullopt},
        {"no answer before", QVariant(), text(R"({"document":"2:k1"})"), std::nullopt},
        {"not an object", text(R"(["2:k1",true])"), text(R"(["2:k1",true])"), std::nullopt},
        {"a stamp that is no text", text(R"({"document":2,"complete":true})"), text(R"({"document":2})"), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::answering_document(c.before, c.after), c.document) << c.name;
    }
}

TEST(HealthAnswer, OnlyAKnownLowerCaseStateOnATransparentPageIsHealthy) {
    struct Case {
        QVariant answer;
        bool healthy;
        // Filled in for unhealthy answers too: "LIVE" comes back as it was sent, while a missing
        // or non-text state, or an unreadable answer, gives an empty string.
        std::string state;
    };
    const auto text = [](const char* json) { return QVariant(QString::fromUtf8(json)); };
    // Zero, null, an empty string, an empty array and an empty object all count as not
    // transparent; [0] counts as transparent because it is not empty. The final case holds the
    // right values in a map and still fails, since the answer must arrive as JSON text.
    const std::vector<Case> cases = {
        {text(R"({"state":"live","transparent":true})"), true, "live"},
        {text(R"({"state":"ended","transparent":true})"), true, "ended"},
        {text(R"({"state":"paused","transparent":true})"), true, "paused"},
        {text(R"({"state":"waiting","transparent":true})"), true, "waiting"},
        {text(R"({"state":"connecting","transparent":true})"), true, "connecting"},
        {text(R"({"state":"disconnected","transparent":true})"), true, "disconnected"},
        // "transparent" counts by the page language's truthiness
        {text(R"({"state":"live","transparent":1})"), true, "live"},
        {text(R"({"state":"live","transparent":"yes"})"), true, "live"},
        {text(R"({"state":"live","transparent":[0]})"), true, "live"},
        {text(R"({"state":"live","transparent":false})"), false, "live"},
        {text(R"({"state":"live","transparent":null})"), false, "live"},
        {text(R"({"state":"live","transparent":0})"), false, "live"},
        {text(R"({"state":"live","transparent":0.0})"), false, "live"},
        {text(R"({"state":"live","transparent":""})"), false, "live"},
        {text(R"({"state":"live","transparent":[]})"), false, "live"},
        {text(R"({"state":"live","transparent":{}})"), false, "live"},
        {text(R"({"state":"live"})"), false, "live"},
        // the state: exact, lower case, text only
        {text(R"({"state":"Live","transparent":true})"), false, "Live"},
        {text(R"({"state":"LIVE","transparent":true})"), false, "LIVE"},
        {text(R"({"state":"live ","transparent":true})"), false, "live "},
        {text(R"({"state":"","transparent":true})"), false, ""},
        {text(R"({"transparent":true})"), false, ""},
        {text(R"({"state":["live"],"transparent":true})"), false, ""},
        {text(R"({"state":1,"transparent":true})"), false, ""},
        // not an object, not JSON, not text
        {text(R"(["live",true])"), false, ""},
        {text("null"), false, ""},
        {text("{\"state\":\"live\",\"transparent\":true"), false, ""},
        {QVariant(), false, ""},
        {QVariant(true), false, ""},
        {QVariant(QVariantMap{{"state", "live"}, {"transparent", true}}), false, ""},
    };
    for (const Case& c : cases) {
        // Starts with a value no case expects, so a path that returns without writing the state is
        // caught, even where the expected state is empty.
        std::string state = "stale";
        EXPECT_EQ(detail::health_answer_healthy(c.answer, state), c.healthy) << c.answer.toString().toStdString();
        EXPECT_EQ(state, c.state) << c.answer.toString().toStdString();
    }
}

TEST(RequestMethod, HighBytesBecomeReplacementCharactersAndNeverPass) {
    EXPECT_EQ(detail::method_text("GET"), QStringLiteral("GET"));
    // EF BF BD is the UTF-8 form of U+FFFD. Each high byte becomes one such character, so the two
    // bytes in the next check give two.
    EXPECT_EQ(detail::method_text("G\xC5T"), QString::fromUtf8("G\xEF\xBF\xBDT"));
    EXPECT_EQ(detail::method_text("GE\xFF\x80"), QString::fromUtf8("GE\xEF\xBF\xBD\xEF\xBF\xBD"));
    const std::string url = "https://feed.example/static/overlay.css";
    // Shows that the address passes with a plain GET, so the refusals below come from the method
    // alone.
    EXPECT_TRUE(POLICY.request_allowed(url, detail::method_text("GET").toStdString()));
    // "GET" followed by a lone continuation byte, and one whose Latin-1 reading would be "GET".
    EXPECT_FALSE(POLICY.request_allowed(url, detail::method_text("GET\x80").toStdString()));
    // These are the letters of GET with the top bit set: 0xC7, 0xC5 and 0xD4 less 0x80 are 0x47,
    // 0x45 and 0x54. A conversion that dropped that bit would let the request through.
    EXPECT_FALSE(POLICY.request_allowed(url, detail::method_text("\xC7\xC5\xD4").toStdString()));
}

}  // namespace
}  // namespace pelmora::test
