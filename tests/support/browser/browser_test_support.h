#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <string>

#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/engine/feed_relay.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/surface/overlay_window.h"
#include "tests/support/event_loop.h"
#include "tests/support/feed_server/feed_server.h"
#include "tests/support/test_proxy/test_proxy.h"

class QUrl;
class QWebEnginePage;

namespace pelmora::test {

// 43 characters of the key alphabet.
inline const QString KEY = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z");

// Runs the body of an async function in the page and waits until its promise settles.
// Gives {"ok": value} or {"error": text} as JSON text; empty when nothing came back in time.
QString run_async(QWebEnginePage* page, const QString& body, int timeout_ms = 10000);

// Loads an address into a page and waits until the load has finished, however it ended;
// false when it did not finish in time.
bool load_and_wait(QWebEnginePage* page, const QUrl& url);

// Everything a surface emits, in order.
struct SignalLog {
    QList<QString> health;
    QList<bool> layout;
    void attach(OverlayWindow& window);
    bool saw(const QString& message) const { return health.contains(message); }
};

// The private link of a server: the feed page with the test key.
std::string private_link(const FeedServer& server, const QString& query = QString());

// The text of a status message constant.
inline constexpr auto message = &pelmora::qt_text;

// Routines a browser test binary runs in a child process of itself ("--child NAME ARGS..."),
// for what can only be seen from outside the process, such as everything it prints.
// A routine runs with the engine closed to one origin, as in the program, unless it is
// registered open: then it stands for a plain browser without any defence.
// A closed routine may give the relay a route question of its own in place of the system's.
using ChildRoutine = int (*)(const QStringList& arguments);
struct Child {
    ChildRoutine run = nullptr;
    bool closed = true;
    RouteQuery route;
};
void register_child(const char* name, ChildRoutine routine, bool closed = true, RouteQuery route = {});
Child find_child(const QString& name);
// The arguments after "--child NAME".
QStringList child_arguments(int argc, char** argv);

// Picks a free loopback port for this process's feed server and gives its origin
// ("http://127.0.0.1:PORT", or with the host PELMORA_TEST_FEED_HOST names), or an empty text
// when no port is free. Called once, before the engine starts, so that the engine can be
// closed to that origin.
std::string reserve_feed_origin();
// The port reserved for this process's feed server (0 when none was).
quint16 feed_port();
// The host of the reserved origin.
QString feed_host();

// The engine's way out in this process (its relay and route), or nullptr in an open child.
FeedRoute* engine_route();
void set_engine_route(FeedRoute* route);

// The system's proxy of a test process, started before the engine when PELMORA_TEST_PROXY
// asks for one: a test proxy on a thread of its own, which alone knows the feed's host name
// (as 127.0.0.1). "named": http_proxy and https_proxy name it; "unnamed": it runs, but the
// system names no proxy; "socks": they name its port as a SOCKS proxy (which it does not
// speak); "credentials": named, and it answers every request with 407. A
// child routine registered open gets no proxy. False when one was asked for and could not
// start.
bool start_system_proxy(bool closed_engine);
// The proxy started above, or nullptr.
TestProxy* system_proxy();
// The request lines a test proxy noted ("METHOD TARGET") that are not for the feed origin
// ("http://HOST:PORT"), one per line: anything but a CONNECT to its host and port or an
// absolute address on it. Empty when there are none.
QString not_for_feed_origin(const QStringList& requests, const QString& origin);
// Whether the noted requests carried the feed's page and the tunnel of its socket.
bool carried_feed(const QStringList& requests, const QString& origin);

}  // namespace pelmora::test
