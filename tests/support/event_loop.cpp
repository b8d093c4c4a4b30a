#include "tests/support/event_loop.h"

#include <QAbstractEventDispatcher>
#include <QPointer>
#include <QTest>
#include <QWebEnginePage>

#include <memory>

#include "desktop_overlay/app/tray.h"

namespace pelmora::test {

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
