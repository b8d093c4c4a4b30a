#include "tests/support/event_loop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <QWebEnginePage>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "desktop_overlay/app/tray.h"

namespace pelmora::test {

bool prepare_browser_process() {
    if (geteuid() == 0) {
        std::fprintf(stderr, "The browser engine refuses to run as root: run as an ordinary user.\n");
        return false;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    return QTest::qWaitFor(condition, timeout_ms);
}

void settle(int ms) { QTest::qWait(ms); }

QVariant run_script(QWebEnginePage* page, const QString& script, int timeout_ms) {
    // The answer may arrive after this returns; it then lands in the shared cell, unread.
    auto answer = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    const QPointer<QWebEnginePage> alive(page);
    page->runJavaScript(script, [answer](const QVariant& value) {
        answer->first = true;
        answer->second = value;
    });
    (void)QTest::qWaitFor([&] { return answer->first || alive.isNull(); }, timeout_ms);
    return answer->second;
}

bool press_hotkey() {
    NativeMessage message{};
    message.message = WM_HOTKEY_MESSAGE;
    message.wParam = 1;
    qintptr result = 0;
    return QAbstractEventDispatcher::instance()->filterNativeEvent("windows_generic_MSG", &message, &result);
}

}  // namespace pelmora::test
