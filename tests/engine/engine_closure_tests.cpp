// The engine's closure and preparation, without starting the engine: its switches, the route
// the system gives the feed origin, the program's arguments.
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_overlay/engine/browser_application.h"
#include "desktop_overlay/engine/engine_closure.h"
#include "tests/support/test_proxy/test_proxy.h"

namespace pelmora::test {
namespace {

// One set of switches, whatever the route: the relay's loopback port is the only proxy,
// loopback included, and its address the only one that the resolver rules let through.
TEST(EngineSwitches, EverythingGoesToTheRelay) {
    const QStringList switches = engine_switches(40001);
    EXPECT_TRUE(switches.contains(QStringLiteral("--proxy-server=http://127.0.0.1:40001")));
    EXPECT_TRUE(switches.contains(QStringLiteral("--proxy-bypass-list=<-loopback>")));
    EXPECT_TRUE(switches.contains(QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")));
    EXPECT_TRUE(switches.contains(QStringLiteral("--disable-quic")));
    EXPECT_TRUE(switches.contains(QStringLiteral("--force-webrtc-ip-handling-policy=disable_non_proxied_udp")));
    EXPECT_EQ(switches.filter(QStringLiteral("proxy")).size(), 2) << switches.join(' ').toStdString();
}

// A relay that could not listen leaves the engine nowhere to go.
TEST(EngineSwitches, WithoutARelayNothingLeaves) {
    const QStringList switches = engine_switches(0);
    EXPECT_TRUE(switches.contains(QStringLiteral("--proxy-server=http://proxy.invalid:1")));
    EXPECT_TRUE(switches.contains(QStringLiteral("--proxy-bypass-list=<-loopback>")));
    EXPECT_TRUE(switches.contains(QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND")));
    EXPECT_FALSE(switches.join(' ').contains(QStringLiteral("EXCLUDE")));
}

// The system's route for the feed origin: only an HTTP proxy is one the relay goes through; a
// SOCKS proxy is one it cannot use.
TEST(SystemRoute, FollowsTheSystemsProxyForTheFeedOrigin) {
    struct Case {
        const char* name;
        const char* https_proxy;
        const char* no_proxy;
        RouteAnswer::Way way;
        const char* proxy_host;
        quint16 proxy_port;
    };
    using Way = RouteAnswer::Way;
    for (const Case& c : std::vector<Case>{
             {"no proxy", nullptr, nullptr, Way::direct, "", 0},
             {"an HTTP proxy", "http://127.0.0.1:3128", nullptr, Way::proxy, "127.0.0.1", 3128},
             {"an HTTP proxy by name", "http://proxy.example:8080", nullptr, Way::proxy, "proxy.example", 8080},
             {"an HTTP proxy the feed is exempt from", "http://127.0.0.1:3128", "feed.example", Way::direct, "", 0},
             {"a SOCKS proxy", "socks5://127.0.0.1:1080", nullptr, Way::unusable, "", 0},
         }) {
        for (const char* name : PROXY_VARIABLES) qunsetenv(name);
        if (c.https_proxy) qputenv("https_proxy", c.https_proxy);
        if (c.no_proxy) qputenv("no_proxy", c.no_proxy);
        const RouteAnswer answer = system_route("https://feed.example");
        EXPECT_EQ(answer.way, c.way) << c.name;
        EXPECT_EQ(answer.proxy.host.toStdString(), c.proxy_host) << c.name;
        EXPECT_EQ(answer.proxy.port, c.proxy_port) << c.name;
    }
    for (const char* name : PROXY_VARIABLES) qunsetenv(name);
}

// Before the application object exists the relay listens and the engine is told its port;
// the route is not asked for.
TEST(EngineArguments, NameTheRelayAndAskNothing) {
    std::atomic<int> asked{0};
    EngineArguments arguments("program", "https://feed.example", [&](std::string_view) {
        ++asked;
        return RouteAnswer::direct();
    });
    ASSERT_NE(arguments.route().relay_port(), 0);
    std::vector<std::string> argv(arguments.argv(), arguments.argv() + arguments.argc());
    const std::string relay = "--proxy-server=http://127.0.0.1:" + std::to_string(arguments.route().relay_port());
    EXPECT_EQ(std::count(argv.begin(), argv.end(), relay), 1);
    EXPECT_EQ(asked.load(), 0);
}

TEST(EngineSwitches, FollowTheProgramNameAfterTheEnginesMarker) {
    EngineArguments arguments("program", "https://feed.example");
    ASSERT_EQ(arguments.argc(), 2 + engine_switches(arguments.route().relay_port()).size());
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
    detail::EngineReady ready("program", "https://feed.example", system_route);
    for (const char* name : names) EXPECT_FALSE(qEnvironmentVariableIsSet(name)) << name;
    EXPECT_EQ(ready.arguments().argc(), 2 + engine_switches(ready.arguments().route().relay_port()).size());
}

}  // namespace
}  // namespace pelmora::test
