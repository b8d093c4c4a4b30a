#pragma once

// The tray icon and the hotkey filter that turns Ctrl+Alt+O into a call.

#include <QAbstractNativeEventFilter>
#include <QIcon>

#include <cstdint>
#include <functional>

namespace pelmora {

// The orange "P" of the notification area. Needs the GUI application object.
QIcon tray_icon();

// The leading fields of Win32's MSG, laid out as Windows lays them out, so that the filter
// reads the real structure on Windows and tests can hand it messages elsewhere.
struct NativeMessage {
    void* hwnd;
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
    std::uint32_t time;
    struct {
        std::int32_t x, y;
    } pt;
};

inline constexpr std::uint32_t WM_HOTKEY_MESSAGE = 786;

// Turns every Ctrl+Alt+O hotkey message (identifier 1) into one call of the callback and
// consumes it; everything else passes untouched.
class HotkeyFilter : public QAbstractNativeEventFilter {
public:
    explicit HotkeyFilter(std::function<void()> callback) : callback(std::move(callback)) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    const std::function<void()> callback;
};

}  // namespace pelmora
