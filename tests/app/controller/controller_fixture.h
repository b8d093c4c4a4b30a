#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <filesystem>
#include <memory>

#include "desktop_overlay/app/controller.h"
#include "desktop_overlay/app/overlay_window.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "tests/app/browser_test_support.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace pelmora::test {

// The build's own feed origin must be this machine's loopback feed for the whole host to
// load the sample feed; scripts/test configures the build that way.
inline quint16 origin_port() {
    const std::string origin(FEED_ORIGIN);
    const std::string prefix = "http://127.0.0.1:";
    if (origin.rfind(prefix, 0) != 0) return 0;
    return static_cast<quint16>(std::stoi(origin.substr(prefix.size())));
}

inline constexpr Dword SIM_PROCESS = 4242;

// A running host over a stand-in desktop with the simulator in front and a local feed.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (origin_port() == 0) GTEST_SKIP() << "needs a build whose feed origin is http://127.0.0.1:PORT";
        server = std::make_unique<FeedServer>(KEY);
        ASSERT_TRUE(server->listen(origin_port())) << "port " << origin_port() << " is taken";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        data = std::filesystem::temp_directory_path() /
               (std::string("pelmora-host-") + info->test_suite_name() + "-" + info->name());
        std::filesystem::remove_all(data);
        standin.set_user("driver");
        standin.adopt_unknown_windows(true);  // the dialogs' and the surface's real windows
        standin.add_process(SIM_PROCESS, {u"C:\\Program Files (x86)\\iRacing\\iRacingSim64DX11.exe"});
        standin::Window window;
        window.class_name = u"SimWinClass";
        window.process_id = SIM_PROCESS;
        window.client = {0, 0, 1600, 900};
        window.screen_origin = {100, 50};
        sim = standin.add_window(window);
        standin.set_foreground(sim);
    }

    void TearDown() override {
        if (controller) {
            controller->cleanup();
            delete controller;
            controller = nullptr;
        }
        settle(50);
        std::error_code ec;
        std::filesystem::remove_all(data, ec);
    }

    void save(const Settings& settings) { SettingsStore(data).save(settings); }

    Controller& start() {
        controller = new Controller(*qApp, SettingsStore(data));
        return *controller;
    }

    std::string link(const QString& query = QString()) const { return private_link(*server, query); }

    PixelBox expected(const Layout& layout) {
        const auto& w = standin.window(sim);
        return overlay_bounds(
            {w.screen_origin.x, w.screen_origin.y, w.client.right - w.client.left, w.client.bottom - w.client.top},
            layout);
    }

    // The last placement of the live surface.
    std::optional<standin::WindowPosition> last_position() const {
        const auto handle = static_cast<std::uintptr_t>(controller->surface->winId());
        const auto& all = standin.positions();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->window == handle) return *it;
        }
        return std::nullopt;
    }

    bool shows_overlay(int timeout_ms = 15000) {
        return wait_until([this] { return controller->surface->isVisible(); }, timeout_ms);
    }

    QString message_line() const { return controller->panel().message->text(); }

    standin::Win32StandIn standin;
    std::unique_ptr<FeedServer> server;
    std::filesystem::path data;
    std::uintptr_t sim = 0;
    Controller* controller = nullptr;
};

}  // namespace pelmora::test
