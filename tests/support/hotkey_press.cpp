/*
 * Builds the hotkey message and passes it straight to the current thread's event dispatcher, which
 * must already exist, so filters run synchronously.
 */
#include "tests/support/hotkey_press.h"

#include <QAbstractEventDispatcher>

#include "desktop_overlay/app/tray.h"

namespace pelmora::test {

bool press_hotkey() {
    NativeMessage message{};
    message.message = WM_HOTKEY_MESSAGE;
    message.wParam = 1;
    qintptr result = 0;
    return QAbstractEventDispatcher::instance()->filterNativeEvent("windows_generic_MSG", &message, &result);
}

}  // namespace pelmora::test
