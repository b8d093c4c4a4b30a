// The X11 desktop, over Qt's own connection to the X server: the hotkey's presses then come
// among the application's native events.
#include <QByteArray>
#include <QGuiApplication>
#include <QtGlobal>

#include <memory>

#include "desktop_overlay/app/desktop.h"
#include "desktop_overlay/app/native.h"
#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/failures.h"
#include "desktop_overlay/x11/compositor.h"
#include "desktop_overlay/x11/detection.h"
#include "desktop_overlay/x11/hotkey.h"
#include "desktop_overlay/x11/placement.h"

namespace pelmora {
namespace {

// The room's parts over one connection; none where the application has no X connection.
struct X11Room {
    explicit X11Room(xcb_connection_t* connection)
        : display(connection, x11::screen_of_display_name(nullptr)), finder(display), hotkey(display) {}

    x11::Display display;
    x11::SimulatorFinder finder;
    x11::Hotkey hotkey;
};

std::unique_ptr<X11Room> open_room() {
    const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr) return nullptr;
    try {
        return std::make_unique<X11Room>(x11->connection());
    } catch (const SystemError&) {
        return nullptr;
    }
}

class X11Desktop final : public Desktop {
public:
    X11Desktop() : room_(open_room()) {}

    std::optional<Target> foreground_simulator() override {
        return room_ ? room_->finder.foreground_simulator() : std::nullopt;
    }
    void place_overlay(std::uintptr_t window, const Rect& rect) override {
        if (!room_) throw SystemError("X11 overlay placement failed");
        if (window == 0 || window > 0xFFFFFFFFU) throw InvalidValueError("A valid native window handle is required");
        x11::place_overlay(room_->display, static_cast<xcb_window_t>(window), rect);
    }
    // The grab is the screen's, whichever window the presses are for.
    bool register_hotkey(std::uintptr_t) override { return room_ && room_->hotkey.grab(); }
    void unregister_hotkey(std::uintptr_t) override {
        if (room_) room_->hotkey.release();
    }
    bool is_hotkey(const QByteArray& event_type, void* message, qintptr*) const override {
        if (!room_ || message == nullptr || event_type != "xcb_generic_event_t") return false;
        return room_->hotkey.is_press(*static_cast<const xcb_generic_event_t*>(message));
    }
    std::optional<QString> overlay_unavailable() noexcept override {
        if (!room_ || x11::compositor_running(room_->display)) return std::nullopt;
        return qt_text(NO_COMPOSITOR_MESSAGE);
    }

private:
    // Behind a pointer: is_hotkey, a const call, still notes the hotkey's releases.
    std::unique_ptr<X11Room> room_;
};

}  // namespace

std::unique_ptr<Desktop> x11_desktop() { return std::make_unique<X11Desktop>(); }

std::unique_ptr<Desktop> native::desktop() { return x11_desktop(); }

}  // namespace pelmora
