#pragma once

// What the controller needs of the desktop it runs on: the simulator in front, the overlay placed
// over it, and the Ctrl+Alt+O hotkey. One kind per system; the program's own is chosen when it
// is built (`native::desktop`, app/native.h).

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop_overlay/windows/rect.h"

namespace pelmora {

class Desktop {
public:
    virtual ~Desktop() = default;

    // The simulator's visible, not minimised foreground window with its client area in
    // physical pixels, or none.
    virtual std::optional<Target> foreground_simulator() = 0;
    // Puts the live overlay's native window at `rect` (physical pixels): click-through, above
    // the simulator, never activated.
    virtual void place_overlay(std::uintptr_t window, const Rect& rect) = 0;
    // Reserves Ctrl+Alt+O; its presses then arrive among the application's native events.
    // `window` is the native window of the program's that they are meant for. False when
    // another program holds the combination.
    virtual bool register_hotkey(std::uintptr_t window) = 0;
    virtual void unregister_hotkey(std::uintptr_t window) = 0;
    // Whether a native event of the application (Qt's type name and its message) is a press
    // of the hotkey. Never reads a message of another type.
    virtual bool is_hotkey(const QByteArray& event_type, void* message, qintptr* result) const = 0;
    // Why no overlay can be shown on this desktop now, as a text for the user; none when it can.
    // Asked at every follow tick; never fails.
    virtual std::optional<QString> overlay_unavailable() noexcept { return std::nullopt; }
};

// The Win32 boundary's desktop: Windows itself, or the stand-in that tests install.
std::unique_ptr<Desktop> win32_desktop();

// The X11 desktop (Linux builds), over the application's own X connection; without one (another
// Qt platform) it finds no simulator and holds no hotkey.
std::unique_ptr<Desktop> x11_desktop();
// What the X11 desktop says while no compositor runs, which a translucent overlay needs.
inline constexpr std::string_view NO_COMPOSITOR_MESSAGE =
    "Overlay needs a compositor. Turn on your desktop's compositing, or start one such as picom.";

}  // namespace pelmora
