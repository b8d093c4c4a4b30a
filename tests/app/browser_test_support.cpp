#include "tests/app/browser_test_support.h"

#include <QHash>
#include <QTest>
#include <QWebEnginePage>

#include <memory>

namespace pelmora::test {

QString run_async(QWebEnginePage* page, const QString& body, int timeout_ms) {
    static int counter = 0;
    const QString slot = QStringLiteral("__answer%1").arg(++counter);
    page->runJavaScript(QStringLiteral("(async () => { %1 })().then("
                                       "v => { window.%2 = JSON.stringify({ ok: v === undefined ? null : v }); },"
                                       " e => { window.%2 = JSON.stringify({ error: String(e) }); });")
                            .arg(body, slot));
    QString answer;
    (void)QTest::qWaitFor(
        [&] {
            answer = run_script(page, QStringLiteral("window.%1").arg(slot), 2000).toString();
            return !answer.isEmpty();
        },
        timeout_ms);
    return answer;
}

void SignalLog::attach(OverlayWindow& window) {
    QObject::connect(&window, &OverlayWindow::healthChanged, &window,
                     [this](const QString& text) { health.append(text); });
    QObject::connect(&window, &OverlayWindow::layoutReady, &window, [this](bool applied) { layout.append(applied); });
}

std::string private_link(const FeedServer& server, const QString& query) {
    return server.page_url(query, QStringLiteral("key=") + KEY).toStdString();
}

namespace {
QHash<QString, ChildRoutine>& children() {
    static QHash<QString, ChildRoutine> registry;
    return registry;
}
}  // namespace

void register_child(const char* name, ChildRoutine routine) { children().insert(QString::fromLatin1(name), routine); }

ChildRoutine find_child(const QString& name) { return children().value(name, nullptr); }

}  // namespace pelmora::test
