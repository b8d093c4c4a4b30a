// The tray icon and the hotkey filter that turns Ctrl+Alt+O into a call.
#include "desktop_overlay/app/tray.h"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPixmap>

#include <cstddef>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace pelmora {

#ifdef _WIN32
// The filter reads a real MSG through NativeMessage, so a difference in size or in the offsets of
// the two fields it uses must stop the build.
static_assert(sizeof(NativeMessage) == sizeof(MSG) && offsetof(NativeMessage, message) == offsetof(MSG, message) &&
                  offsetof(NativeMessage, wParam) == offsetof(MSG, wParam),
              "NativeMessage must match MSG");
#endif

QIcon tray_icon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setBrush(QColor(QStringLiteral("#ff8000")));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(1, 1, 30, 30, 6, 6);
    painter.setPen(QColor(QStringLiteral("#111820")));
    QFont font = painter.font();
    font.setBold(true);
    // A size in pixels keeps the letter in proportion to the 32-pixel square, whatever the
    // screen's resolution in dots per inch.
    font.setPixelSize(21);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("P"));
    // Painting ends before the pixmap is shared with the icon.
    painter.end();
    return QIcon(pixmap);
}

bool windows_hotkey_message(const QByteArray& event_type, void* message, qintptr* result) {
    // Other event types carry other structures: never read through their pointer.
    if (event_type != "windows_generic_MSG" && event_type != "windows_dispatcher_MSG") return false;
    const auto* msg = static_cast<const NativeMessage*>(message);
    if (result != nullptr) *result = 0;
    // wParam carries the identifier of the hotkey: message 786 with wParam 1 matches, while 786
    // with wParam 2 does not, though its result has been set to 0 too.
    return msg->message == WM_HOTKEY_MESSAGE && msg->wParam == 1;
}

// The callback runs inside event delivery, before Qt handles the message; returning true then
// keeps Qt from processing it further.
bool HotkeyFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) {
    if (!matches_(eventType, message, result)) return false;
    callback();
    return true;
}

}  // namespace pelmora
