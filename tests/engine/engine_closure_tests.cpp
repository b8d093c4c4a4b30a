// The engine's closure and preparation, without starting the engine: the switches for each
// route of the feed origin, the route the system gives it, the program's arguments.
#include <QString>
#include <QStringList>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_overlay/engine/browser_application.h"
#include "desktop_overlay/engine/engine_closure.h"
#include "tests/support/test_proxy/test_proxy.h"

namespace pelmora::test {
namespace {

// Only the feed origin's own host and port may go direct; the suite in the real engine runs
// on a loopback origin, so the production form (https, no port) is checked here.
TEST(EngineSwitches, AdmitOnlyTheFeedOriginsHostAndPort) {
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
             // An origin that cannot be read goes nowhere.
             {"https://user@feed.example", "--proxy-bypass-list=<-loopback>", "--host-resolver-rules=MAP * ~NOTFOUND"},
         }) {
        const QStringList switches = engine_switches(c.origin);
        EXPECT_TRUE(switches.contains(QString::fromLatin1(c.bypass))) << c.origin;
        EXPECT_TRUE(switches.contains(QString::fromLatin1(c.resolver))) << c.origin;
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
        EXPECT_TRUE(switches.contains(QStringLiteral("--proxy-bypass-list=<-loopback>"))) << c.origin;
        EXPECT_TRUE(switches.contains(QString::fromLatin1(c.resolver))) << switches.join(' ').toStdString();
        EXPECT_FALSE(switches.join(QLatin1Char(' ')).contains(QStringLiteral("proxy.invalid"))) << c.origin;
    }
}

// The route follows what the system says for the feed origin, asked before any application
// object exists; only an HTTP proxy gets a relay.
TEST(FeedRoute, FollowsTheSystemsProxyForTheFeedOrigin) {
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
        for (const char* name : PROXY_VARIABLES) qunsetenv(name);
        if (c.https_proxy) qputenv("https_proxy", c.https_proxy);
        if (c.no_proxy) qputenv("no_proxy", c.no_proxy);
        EngineArguments arguments("program", "https://feed.example");
        EXPECT_EQ(arguments.relay_port() != 0, c.relayed) << c.name;
        std::vector<std::string> argv(arguments.argv(), arguments.argv() + arguments.argc());
        const std::string relay = "--proxy-server=http://127.0.0.1:" + std::to_string(arguments.relay_port());
        EXPECT_EQ(std::count(argv.begin(), argv.end(), relay), c.relayed ? 1 : 0) << c.name;
    }
}

TEST(EngineSwitches, FollowTheProgramNameAfterTheEnginesMarker) {
    EngineArguments arguments("program", "https://feed.example");
    ASSERT_EQ(arguments.argc(), 2 + engine_switches("https://feed.example").size());
    EXPECT_STREQ(arguments.argv()[0], "program");
    EXPECT_STREQ(arguments.argv()[1], "--webEngineArgs");
    EXPECT_EQ(arguments.argv()[arguments.argc()], nullptr);
}

// The engine's preparation is complete on its own, without start-up: the debugging variables
// are gone before the engine could read them, and the closure's switches are ready.
TEST(EnginePreparation, RemovesTheDebugVariablesAndMakesTheSwitches) {
    const char* names[] = {"QTWEBENGINE_DISABLE_SANDBOX", "QTWEBENGINE_CHROMIUM_FLAGS", "QTWEBENGINE_REMOTE_DEBUGGING"};
    for (const char* name : names) qputenv(name, "1");
    clear_browser_debug_environment();
    for (const char* name : names) EXPECT_FALSE(qEnvironmentVariableIsSet(name)) << name;

    for (const char* name : names) qputenv(name, "--no-sandbox");
    detail::EngineReady ready("program", "https://feed.example");
    for (const char* name : names) EXPECT_FALSE(qEnvironmentVariableIsSet(name)) << name;
    EXPECT_EQ(ready.arguments().argc(), 2 + engine_switches("https://feed.example").size());
}

}  // namespace
}  // namespace pelmora::test
