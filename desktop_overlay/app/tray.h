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

// Whether a native event is Windows' Ctrl+Alt+O hotkey message (identifier 1); sets the result
// of a Windows message to 0. Other event types are never read.
bool windows_hotkey_message(const QByteArray& event_type, void* message, qintptr* result);

// Turns every press of the hotkey into one call of the callback and consumes it; everything
// else passes untouched. The desktop says what a press looks like: by default Windows'
// hotkey message.
class HotkeyFilter : public QAbstractNativeEventFilter {
public:
    using Matcher = std::function<bool(const QByteArray& event_type, void* message, qintptr* result)>;
    explicit HotkeyFilter(std::function<void()> callback, Matcher matches = windows_hotkey_message)
        : callback(std::move(callback)), matches_(std::move(matches)) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    const std::function<void()> callback;

private:
    Matcher matches_;
};

}  // namespace pelmora
