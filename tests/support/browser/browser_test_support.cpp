/*
 * Helpers that drive a web page from a test, and the process-wide state a browser test binary
 * needs around its engine. The page helpers wait on a running event loop, so the page keeps
 * working meanwhile. The child registry, reserved port, proxy and route are statics that one
 * function fills and another reads back. The proxy must start before the engine, because its
 * address is passed on through environment variables.
 */
#include "tests/support/browser/browser_test_support.h"

#include <QEventLoop>
#include <QHash>
#include <QWebEnginePage>

#include <algorithm>
#include <memory>
#include <utility>

#include "desktop_overlay/engine/server_thread.h"

namespace pelmora::test {

bool load_and_wait(QWebEnginePage* page, const QUrl& url) {
    bool done = false;
    QEventLoop loop;
    // Connected before the load starts, so an early finish is not missed. With the loop as
    // context, a signal after a timeout finds no connection and cannot touch dead locals.
    QObject::connect(page, &QWebEnginePage::loadFinished, &loop, [&](bool) {
        done = true;
        loop.quit();
    });
    page->load(url);
    return wait_until(loop, [&] { return done; });
}

QString run_async(QWebEnginePage* page, const QString& body, int timeout_ms) {
    static int counter = 0;
    // Each call gets its own name, __answer1 then __answer2, so a late answer to a timed-out call
    // is not taken for the next one's.
    const QString slot = QStringLiteral("__answer%1").arg(++counter);
    // Both texts go in at once, so a %1 or %2 inside the body stays as it is. Undefined becomes
    // null, since JSON.stringify would drop the field and leave {}.
    page->runJavaScript(QStringLiteral("(async () => { %1 })().then("
                                       "v => { window.%2 = JSON.stringify({ ok: v === undefined ? null : v }); },"
                                       " e => { window.%2 = JSON.stringify({ error: String(e) }); });")
                            .arg(body, slot));
    QString answer;
    (void)wait_until(
        [&] {
            // Empty until the promise settles. Each read may itself wait 2000 ms, so the call can
            // outlast timeout_ms.
            answer = run_script(page, QStringLiteral("window.%1").arg(slot), 2000).toString();
            return !answer.isEmpty();
        },
        timeout_ms);
    return answer;
}

// The connections end with the window, not with the log, so the log must outlive the window's
// signals.
void SignalLog::attach(OverlayWindow& window) {
    QObject::connect(&window, &OverlayWindow::healthChanged, &window,
                     [this](const QString& text) { health.append(text); });
    QObject::connect(&window, &OverlayWindow::layoutReady, &window, [this](bool applied) { layout.append(applied); });
}

std::string private_link(const FeedServer& server, const QString& query) {
    return server.page_url(query, QStringLiteral("key=") + KEY).toStdString();
}

namespace {
QHash<QString, Child>& children() {
    static QHash<QString, Child> registry;
    return registry;
}
quint16 reserved_port = 0;
std::unique_ptr<ServerThread> proxy_thread;
TestProxy* proxy = nullptr;
FeedRoute* route = nullptr;
}  // namespace

void register_child(const char* name, ChildRoutine routine, bool closed, RouteQuery route) {
    children().insert(QString::fromLatin1(name), Child{routine, closed, std::move(route)});
}

FeedRoute* engine_route() { return route; }
void set_engine_route(FeedRoute* way_out) { route = way_out; }

// An unknown name gives a Child whose run is null, which main turns into exit status 2.
Child find_child(const QString& name) { return children().value(name, Child{}); }

QStringList child_arguments(int argc, char** argv) {
    QStringList arguments;
    for (int i = 3; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

QString feed_host() {
    const QString named = qEnvironmentVariable("PELMORA_TEST_FEED_HOST");
    return named.isEmpty() ? QStringLiteral("127.0.0.1") : named;
}

std::string reserve_feed_origin() {
    reserved_port = free_loopback_port();
    if (reserved_port == 0) return {};
    return QStringLiteral("http://%1:%2").arg(feed_host()).arg(reserved_port).toStdString();
}

quint16 feed_port() { return reserved_port; }

bool start_system_proxy(bool closed_engine) {
    const QString mode = qEnvironmentVariable("PELMORA_TEST_PROXY");
    // Cleared before the early return, so an open child or a run without a proxy starts without
    // them too.
    for (const char* name : PROXY_VARIABLES) qunsetenv(name);
    if (mode.isEmpty() || !closed_engine) return true;
    QHash<QString, QString> names;
    if (feed_host() != QLatin1String("127.0.0.1")) names.insert(feed_host(), QStringLiteral("127.0.0.1"));
    proxy_thread = std::make_unique<ServerThread>([&] {
        auto server = std::make_unique<TestProxy>(names);
        if (!server->listen_on_loopback()) return std::unique_ptr<QTcpServer>();
        if (mode == QLatin1String("credentials")) server->refuse_with("407 Proxy Authentication Required");
        proxy = server.get();
        return std::unique_ptr<QTcpServer>(std::move(server));
    });
    if (proxy_thread->port() == 0) return false;
    // A mode that is none of the known words acts like "named": both variables are set, with the
    // http scheme.
    if (mode != QLatin1String("unnamed")) {
        const QByteArray scheme = mode == QLatin1String("socks") ? "socks5" : "http";
        const QByteArray address = scheme + "://127.0.0.1:" + QByteArray::number(proxy_thread->port());
        qputenv("http_proxy", address);
        qputenv("https_proxy", address);
    }
    return true;
}

TestProxy* system_proxy() { return proxy; }

namespace {
QString authority_of(const QString& origin) { return origin.mid(origin.indexOf(QLatin1String("://")) + 3); }
}  // namespace

QString not_for_feed_origin(const QStringList& requests, const QString& origin) {
    QStringList others;
    for (const QString& request : requests) {
        const qsizetype space = request.indexOf(QLatin1Char(' '));
        const bool tunnel = request == QLatin1String("CONNECT ") + authority_of(origin);
        // The slash after the origin matters: without it an origin on port 432 would also match
        // requests to port 4321.
        if (!tunnel && !(space > 0 && request.mid(space + 1).startsWith(origin + QLatin1Char('/'))))
            others.append(request);
    }
    return others.join(QLatin1Char('\n'));
}

bool carried_feed(const QStringList& requests, const QString& origin) {
    const bool page = std::any_of(requests.begin(), requests.end(), [&](const QString& request) {
        return request.startsWith(QLatin1String("GET ") + origin + QLatin1String("/sim-overlay?"));
    });
    return page && requests.contains(QLatin1String("CONNECT ") + authority_of(origin));
}

}  // namespace pelmora::test
