/*
 * Drives a web page from a test and keeps what tests share: a log of a surface's signals, a
 * registry of child routines and one loopback port. reserve_feed_origin has to run before
 * feed_port, which gives 0 until then.
 */
#include "tests/app/browser_test_support.h"

#include <QEventLoop>
#include <QHash>
#include <QWebEnginePage>

#include <memory>

namespace pelmora::test {

bool load_and_wait(QWebEnginePage* page, const QUrl& url) {
    bool done = false;
    QEventLoop loop;
    // Connected before the load starts, so its end cannot be missed. A failed load also counts as
    // done, since the flag is ignored.
    QObject::connect(page, &QWebEnginePage::loadFinished, &loop, [&](bool) {
        done = true;
        loop.quit();
    });
    page->load(url);
    return wait_until(loop, [&] { return done; });
}

QString run_async(QWebEnginePage* page, const QString& body, int timeout_ms) {
    static int counter = 0;
    const QString slot = QStringLiteral("__answer%1").arg(++counter);
    // runJavaScript does not wait for a promise, so the outcome is parked in a window property of
    // this call's own, such as __answer1, and polled below.
    page->runJavaScript(QStringLiteral("(async () => { %1 })().then("
                                       "v => { window.%2 = JSON.stringify({ ok: v === undefined ? null : v }); },"
                                       " e => { window.%2 = JSON.stringify({ error: String(e) }); });")
                            .arg(body, slot));
    QString answer;
    (void)wait_until(
        [&] {
            answer = run_script(page, QStringLiteral("window.%1").arg(slot), 2000).toString();
            return !answer.isEmpty();
        },
        timeout_ms);
    return answer;
}

void SignalLog::attach(OverlayWindow& window) {
    // The log is captured by pointer and has to outlive the window, whose end also ends the
    // connections.
    QObject::connect(&window, &OverlayWindow::healthChanged, &window,
                     [this](const QString& text) { health.append(text); });
    QObject::connect(&window, &OverlayWindow::layoutReady, &window, [this](bool applied) { layout.append(applied); });
}

std::string private_link(const FeedServer& server, const QString& query) {
    return server.page_url(query, QStringLiteral("key=") + KEY).toStdString();
}

namespace {
QHash<QString, Child>& children() {
    // Built on first use, so routines can register during static initialisation.
    static QHash<QString, Child> registry;
    return registry;
}
quint16 reserved_port = 0;
}  // namespace

void register_child(const char* name, ChildRoutine routine, bool closed) {
    children().insert(QString::fromLatin1(name), Child{routine, closed});
}

Child find_child(const QString& name) { return children().value(name, Child{}); }

QStringList child_arguments(int argc, char** argv) {
    QStringList arguments;
    for (int i = 3; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

std::string reserve_feed_origin() {
    reserved_port = free_loopback_port();
    return reserved_port == 0 ? std::string() : loopback_origin(reserved_port);
}

quint16 feed_port() { return reserved_port; }

}  // namespace pelmora::test
