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

#include "desktop_overlay/app/browser_application.h"
#include "desktop_overlay/app/engine_closure.h"
#include "desktop_overlay/app/overlay_page.h"
#include "desktop_overlay/app/overlay_window.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/policy/widget_layout.h"
#include "tests/support/test_proxy/test_proxy.h"

namespace pelmora::test {
namespace {

using Json = nlohmann::ordered_json;

const FeedPolicy POLICY("https://feed.example");
// Mixes small and capital letters, digits, a hyphen and an underscore in 43 characters, the same
// length as the sample host's key.
const std::string KEY = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

TEST(LiveAddress, AppendsTheLoadNumberAndKeepsBlankPairsAndKey) {
    // Normalising already adds the preset and transparent pairs behind the user's own, so the load
    // number is the only thing that live_address puts in.
    const std::string link = POLICY.normalize("https://feed.example/sim-overlay?units=metric&opacity=#key=" + KEY);
    EXPECT_EQ(detail::live_address(POLICY, link, 1),
              "https://feed.example/sim-overlay?units=metric&opacity=&preset=broadcast&transparent=1&n=1#key=" + KEY);
    // The number is added to the saved link and not to the previous live address, so 12 stands
    // alone with no earlier n pair in front of it.
    EXPECT_EQ(detail::live_address(POLICY, link, 12),
              "https://feed.example/sim-overlay?units=metric&opacity=&preset=broadcast&transparent=1&n=12#key=" + KEY);
}

TEST(LiveAddress, KeepsEscapesAsNormalised) {
    // Normalising turns the comma into %2C and writes the escapes in capitals. The load number
    // must be added without decoding or escaping the query again, which would turn %2C into a bare
    // comma or into %252C.
    const std::string link =
        POLICY.normalize("https://feed.example/sim-overlay?widgets=fuel,coach&units=m%c3%a9tric#key=" + KEY);
    EXPECT_EQ(detail::live_address(POLICY, link, 3),
              "https://feed.example/sim-overlay?widgets=fuel%2Ccoach&units=m%C3%A9tric&preset=broadcast&transparent=1"
              "&n=3#key=" +
                  KEY);
}

// The preview works on sample data, so unlike the live address it gives up the key along with any
// pair that has no value.
TEST(PreviewAddress, DropsBlankPairsAndKeyAndEndsWithDemo) {
    struct Case {
        std::string query;
        std::string expected;
    };
    // In the second case opacity is dropped for its empty value, and in the third units goes
    // although it has no equals sign at all. The last case shows that %25 and the plus sign pass
    // through unchanged.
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
        EXPECT_EQ(address.find('#'), std::string::npos) << c.query;
        // Looks for the key in the entire address, so it could not hide in the query either.
        EXPECT_EQ(address.find(KEY), std::string::npos) << c.query;
    }
}

TEST(LayoutScript, IsTheExactTextWithTheCompactDocument) {
    // Mixes a whole number with fractions, so a change in how numbers are written, such as 40
    // becoming 40.0, breaks the comparison.
    const Json panels =
        widget_layout(Json::parse(R"({"version": 1, "widgets": {"fuel": {"x": 40, "y": 860.5, "scale": 1.25}}})"));
    // The script gives false when the page has no editor or the editor refuses the layout. Editing
    // is switched only after the layout was accepted, so a true answer means that both steps were
    // done.
    EXPECT_EQ(detail::layout_script(panels, false).toStdString(),
              "(() => { const editor = window.PelmoraOverlayLayout; if (!editor) return false; if (!editor.setLayout("
              R"({"version": 1, "widgets": {"fuel": {"x": 40, "y": 860.5, "scale": 1.25}}})"
              ")) return false; editor.setEditing(false); return true; })()");
    // An arrangement without panels is still sent as a full document with an empty widgets object,
    // and only the argument of setEditing follows the flag.
    EXPECT_EQ(detail::layout_script(widget_layout(), true).toStdString(),
              "(() => { const editor = window.PelmoraOverlayLayout; if (!editor) return false; if (!editor.setLayout("
              R"({"version": 1, "widgets": {}})"
              ")) return false; editor.setEditing(true); return true; })()");
}

// The page refuses a navigation by the text Qt gives by default, which turns "%20" in a query
// into a space; whatever else judges that navigation must come to the same answer.
TEST(NavigationAddress, IsJudgedInTheFormThePageJudgesIt) {
    // Built through the same two steps as a real load, so the address the host itself opens is
    // known to pass, escaped letters included.
    const std::string live = detail::live_address(
        POLICY, POLICY.normalize("https://feed.example/sim-overlay?units=m%c3%a9tric#key=" + KEY), 1);
    // The pair of a%20b and a+b is the point here: the first turns into a real space and is
    // refused, while the plus sign stays a plus sign and passes.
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
        QVariant after;
        std::optional<std::string> document;
    };
    // Answers arrive as JSON text inside a string value, so the cases are written the same way.
    const auto text = [](const char* json) { return QVariant(QString::fromUtf8(json)); };
    // The first case is the only one that counts, and its second answer needs no complete flag
    // because loading was settled before. In the third, the stamp changes from 2:k1 to 2:k2, so
    // the page was replaced while the script ran. Two null stamps are equal as well, but name no
    // document and do not count.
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
    // The state is what the function writes to its second argument, which is checked apart from
    // the verdict.
    struct Case {
        QVariant answer;
        bool healthy;
        std::string state;
    };
    const auto text = [](const char* json) { return QVariant(QString::fromUtf8(json)); };
    // A known state on a page that is not transparent is still reported by name, and so is a
    // wrongly written one such as Live. The state comes back empty when it is absent, is not text,
    // or the answer is no JSON object. For transparency an empty text, list or object counts as
    // false, while a list holding a 0 counts as true.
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
        // Filled with a leftover value, so an answer that cannot be read must actively clear it
        // and may not leave an old state behind.
        std::string state = "stale";
        EXPECT_EQ(detail::health_answer_healthy(c.answer, state), c.healthy) << c.answer.toString().toStdString();
        EXPECT_EQ(state, c.state) << c.answer.toString().toStdString();
    }
}

TEST(RequestMethod, HighBytesBecomeReplacementCharactersAndNeverPass) {
    EXPECT_EQ(detail::method_text("GET"), QStringLiteral("GET"));
    // Each byte above 127 becomes one replacement character, so the two bad bytes in the next line
    // give two and do not melt into one or vanish.
    EXPECT_EQ(detail::method_text("G\xC5T"), QString::fromUtf8("G\xEF\xBF\xBDT"));
    EXPECT_EQ(detail::method_text("GE\xFF\x80"), QString::fromUtf8("GE\xEF\xBF\xBD\xEF\xBF\xBD"));
    const std::string url = "https://feed.example/static/overlay.css";
    // The same address passes with a plain GET, so the refusals below can only come from the
    // method.
    EXPECT_TRUE(POLICY.request_allowed(url, detail::method_text("GET").toStdString()));
    // "GET" followed by a lone continuation byte, and one whose Latin-1 reading would be "GET".
    EXPECT_FALSE(POLICY.request_allowed(url, detail::method_text("GET\x80").toStdString()));
    // These bytes are the letters G, E and T with the top bit set, for example 0x47 + 0x80 = 0xC7.
    // A conversion that dropped that bit would let them through as GET.
    EXPECT_FALSE(POLICY.request_allowed(url, detail::method_text("\xC7\xC5\xD4").toStdString()));
}

// Only the feed origin's own host and port may go direct; the suite in the real engine runs
// on a loopback origin, so the production form (https, no port) is checked here.
TEST(EngineSwitches, AdmitOnlyTheFeedOriginsHostAndPort) {
    // The bypass entry needs a port and the resolver rule only a host. The https origin names no
    // port and so gets 443, while the loopback origin keeps its 47613.
    struct Case {
        const char* origin;
        const char* bypass;
        const char* resolver;
    };
    for (const Case& c : std::vector<Case>{
             {"https://feed.example", "--proxy-bypass-list=<-loopback>;feed.example:443",
              "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE feed.example"},
             {"http://127.0.0.1:47613", "--proxy-bypass-list=<-loopback>;127.0.0.1:47613",
              "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"},
         }) {
        const QStringList switches = engine_switches(c.origin);
        // Compares whole list entries, so a switch that admitted one more host would not match.
        EXPECT_TRUE(switches.contains(QString::fromLatin1(c.bypass))) << c.origin;
        EXPECT_TRUE(switches.contains(QString::fromLatin1(c.resolver))) << c.origin;
        // Names under .invalid are reserved and never resolve, so a request that is not on the
        // bypass list is sent to a proxy that cannot be reached.
        EXPECT_TRUE(switches.contains(QStringLiteral("--proxy-server=http://proxy.invalid:1"))) << c.origin;
    }
}

// With a relay nothing goes direct: the relay's loopback port is the only proxy, and its
// address the only one besides the feed's that the resolver rules let through.
TEST(EngineSwitches, WithARelayEverythingGoesToItsPort) {
    struct Case {
        const char* origin;
        const char* resolver;
    };
    for (const Case& c : std::vector<Case>{
             {"https://feed.example", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE feed.example, EXCLUDE 127.0.0.1"},
             {"http://127.0.0.1:47613", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"},
         }) {
        const QStringList switches = engine_switches(c.origin, 40001);
        EXPECT_TRUE(switches.contains(QStringLiteral("--proxy-server=http://127.0.0.1:40001"))) << c.origin;
        // The entry <-loopback> cancels Chromium's habit of going direct to loopback addresses.
        // With no host listed after it, even a feed on this machine goes through the relay.
        EXPECT_TRUE(switches.contains(QStringLiteral("--proxy-bypass-list=<-loopback>"))) << c.origin;
        EXPECT_TRUE(switches.contains(QString::fromLatin1(c.resolver))) << switches.join(' ').toStdString();
        // Joined into one text so that the search covers all switches: the dead proxy must not
        // remain beside the relay.
        EXPECT_FALSE(switches.join(QLatin1Char(' ')).contains(QStringLiteral("proxy.invalid"))) << c.origin;
    }
}

// The route follows what the system says for the feed origin, asked before any application
// object exists; only an HTTP proxy gets a relay.
TEST(FeedRoute, FollowsTheSystemsProxyForTheFeedOrigin) {
    // A null pointer leaves that variable unset, which is not the same as setting it to an empty
    // text.
    struct Case {
        const char* name;
        const char* https_proxy;
        const char* no_proxy;
        bool relayed;
    };
    for (const Case& c : std::vector<Case>{
             {"no proxy", nullptr, nullptr, false},
             {"an HTTP proxy", "http://127.0.0.1:3128", nullptr, true},
             {"an HTTP proxy by name", "http://proxy.example:8080", nullptr, true},
             {"an HTTP proxy the feed is exempt from", "http://127.0.0.1:3128", "feed.example", false},
             {"a SOCKS proxy", "socks5://127.0.0.1:1080", nullptr, false},
         }) {
        // Clears what the machine or the case before has set, so each case sees only its own
        // variables.
        for (const char* name : PROXY_VARIABLES) qunsetenv(name);
        if (c.https_proxy) qputenv("https_proxy", c.https_proxy);
        if (c.no_proxy) qputenv("no_proxy", c.no_proxy);
        // The proxy is looked up while this object is being built, so the variables have to be in
        // place before this line.
        EngineArguments arguments("program", "https://feed.example");
        // A port of 0 stands for no relay. The SOCKS proxy and the exempted feed both end up
        // there, just like having no proxy at all.
        EXPECT_EQ(arguments.relay_port() != 0, c.relayed) << c.name;
        std::vector<std::string> argv(arguments.argv(), arguments.argv() + arguments.argc());
        const std::string relay = "--proxy-server=http://127.0.0.1:" + std::to_string(arguments.relay_port());
        // Counting catches a switch given twice as well as a missing one. Without a relay the text
        // looked for ends in port 0 and must not occur.
        EXPECT_EQ(std::count(argv.begin(), argv.end(), relay), c.relayed ? 1 : 0) << c.name;
    }
}

TEST(EngineSwitches, FollowTheProgramNameAfterTheEnginesMarker) {
    EngineArguments arguments("program", "https://feed.example");
    // The two extra entries are the program name and the marker, and the engine reads its switches
    // only from behind the marker.
    ASSERT_EQ(arguments.argc(), 2 + engine_switches("https://feed.example").size());
    EXPECT_STREQ(arguments.argv()[0], "program");
    EXPECT_STREQ(arguments.argv()[1], "--webEngineArgs");
    // The list ends in a null pointer, as the argument list of main does, for code that walks it
    // without the count.
    EXPECT_EQ(arguments.argv()[arguments.argc()], nullptr);
}

// The engine's preparation is complete on its own, without start-up: the debugging variables
// are gone before the engine could read them, and the closure's switches are ready.
TEST(EnginePreparation, RemovesTheDebugVariablesAndMakesTheSwitches) {
    const char* names[] = {"QTWEBENGINE_DISABLE_SANDBOX", "QTWEBENGINE_CHROMIUM_FLAGS", "QTWEBENGINE_REMOTE_DEBUGGING"};
    // The clearing function is first tried alone, with the variables certain to be set.
    for (const char* name : names) qputenv(name, "1");
    clear_browser_debug_environment();
    for (const char* name : names) EXPECT_FALSE(qEnvironmentVariableIsSet(name)) << name;

    // Set again with another value, so their absence below is owed to the EngineReady constructor
    // and not to the direct call above.
    for (const char* name : names) qputenv(name, "--no-sandbox");
    detail::EngineReady ready("program", "https://feed.example");
    for (const char* name : names) EXPECT_FALSE(qEnvironmentVariableIsSet(name)) << name;
    // The switches can be read straight after construction, with no further call, and there are as
    // many as engine_switches gives for the same origin plus the program name and the marker.
    EXPECT_EQ(ready.arguments().argc(), 2 + engine_switches("https://feed.example").size());
}

}  // namespace
}  // namespace pelmora::test
