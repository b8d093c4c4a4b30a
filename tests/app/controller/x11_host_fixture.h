#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <filesystem>
#include <memory>
#include <optional>

#include "desktop_overlay/app/controller.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/policy/layout.h"
#include "desktop_overlay/surface/overlay_window.h"
#include "tests/support/browser/browser_test_support.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/win32_standin/win32_standin.h"
#include "tests/support/x11/x11_session.h"

namespace pelmora::test {

// The binary's X11 desktop, which its application is on.
X11Session& x11_session();

// A running host on the X11 desktop, with its own X11 desktop class over the application's X
// connection, the simulator's stand-in under Wine and a local feed.
class X11HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<FeedServer>(KEY);
        ASSERT_TRUE(server->listen(feed_port())) << "port " << feed_port() << " is taken";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        scratch =
            make_scratch_directory(std::string("pelmora-x11-host-") + info->test_suite_name() + "-" + info->name());
        data = scratch / "PelmoraOverlay";
        standin.set_user("driver");  // the settings' protection, which Windows gives the program
    }

    void TearDown() override {
        if (controller) {
            controller->cleanup();
            delete controller;
            controller = nullptr;
        }
        settle(50);
        std::error_code ec;
        if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
    }

    FeedPolicy policy() const { return FeedPolicy(server->origin().toStdString()); }
    SettingsStore store() const { return SettingsStore(data, policy()); }
    void save(const Settings& settings) { store().save(settings); }
    std::string link() const { return private_link(*server); }

    Controller& start() {
        controller = new Controller(*qApp, store(), x11_desktop());
        return *controller;
    }

    // The simulator's main window, once it is the active one.
    xcb_window_t in_front(Simulator& simulator) {
        const xcb_window_t window = simulator.wait_for_window();
        EXPECT_NE(window, 0U) << "the simulator's window did not come";
        activate(window);
        return window;
    }
    void activate(xcb_window_t window) {
        x11_session().xdotool({"windowactivate", "--sync", std::to_string(window)});
        EXPECT_TRUE(x11_session().wait_until([&] { return x11_session().active_window() == window; }));
    }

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
    QString message_line() const { return controller->panel().message()->text(); }

    standin::Win32StandIn standin;
    std::unique_ptr<FeedServer> server;
    std::filesystem::path scratch;
    std::filesystem::path data;
    Controller* controller = nullptr;
};

}  // namespace pelmora::test
