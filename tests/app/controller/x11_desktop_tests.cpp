// The X11 desktop where the application has no X connection (another Qt platform, as the
// offscreen tests use): it finds no simulator, holds no hotkey and never fails unasked.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <xcb/xcb.h>

#include "desktop_overlay/app/desktop.h"
#include "desktop_overlay/failures.h"

namespace pelmora::test {
namespace {

TEST(X11DesktopWithoutX, FindsNothingAndHoldsNothing) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "x11_desktop_tests";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);

    const std::unique_ptr<Desktop> desktop = x11_desktop();
    EXPECT_FALSE(desktop->foreground_simulator().has_value());
    EXPECT_FALSE(desktop->overlay_unavailable().has_value());
    EXPECT_FALSE(desktop->register_hotkey(1));
    EXPECT_NO_THROW(desktop->unregister_hotkey(1));
    xcb_key_press_event_t press{};
    press.response_type = XCB_KEY_PRESS;
    EXPECT_FALSE(desktop->is_hotkey("xcb_generic_event_t", &press, nullptr));
    // Only an overlay that should be shown is placed, and there is none to place it over.
    EXPECT_THROW(desktop->place_overlay(1, Rect(0, 0, 10, 10)), SystemError);
}

}  // namespace
}  // namespace pelmora::test
