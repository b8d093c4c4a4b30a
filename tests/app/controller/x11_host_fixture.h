#pragma once

#include <optional>

#include "desktop_overlay/policy/layout.h"
#include "desktop_overlay/surface/overlay_window.h"
#include "tests/app/controller/host_fixture.h"
#include "tests/support/x11/x11_session.h"

namespace pelmora::test {

// The binary's X11 desktop, which its application is on.
X11Session& x11_session();

// A running host on the X11 desktop, with its own X11 desktop class over the application's X
// connection, the simulator's stand-in under Wine and a local feed.
class X11HostTest : public HostFixture {
protected:
    // The settings are protected by the stand-in, as in the other host tests: what is tested
    // here is the desktop; the keyring has tests of its own.
    void SetUp() override { start_feed_and_folder("pelmora-x11-host-"); }

    std::string link() const { return private_link(*server); }

    Controller& start() { return start_on(x11_desktop()); }

    // The simulator's main window, once it is the active one.
    xcb_window_t in_front(Simulator& simulator) {
        const xcb_window_t window = simulator.wait_for_window();
        EXPECT_NE(window, 0U) << "the simulator's window did not come";
        activate(window);
        return window;
    }
    void activate(xcb_window_t window) { EXPECT_TRUE(x11_session().activate(window)); }

    xcb_window_t overlay() const { return static_cast<xcb_window_t>(controller->surface()->winId()); }
    // Where the overlay belongs over the simulator's client area as the X server has it now.
    std::optional<Rect> expected(xcb_window_t simulator, const Layout& layout) {
        const std::optional<Rect> client = x11_session().client_area(simulator);
        if (!client) return std::nullopt;
        const PixelBox box = overlay_bounds({client->x(), client->y(), client->width(), client->height()}, layout);
        return Rect(box.x, box.y, box.width, box.height);
    }
    std::optional<Rect> overlay_area() { return x11_session().client_area(overlay()); }
    // The live surface's geometry as Qt has it, in physical pixels.
    Rect widget_area() const {
        const QWidget* surface = controller->surface();
        const double ratio = surface->devicePixelRatioF();
        const QRect geometry = surface->geometry();
        return Rect(qRound(geometry.x() * ratio), qRound(geometry.y() * ratio), qRound(geometry.width() * ratio),
                    qRound(geometry.height() * ratio));
    }

    bool shows_overlay(int timeout_ms = 30000) {
        return wait_until([this] { return controller->surface()->isVisible(); }, timeout_ms);
    }
};

}  // namespace pelmora::test
