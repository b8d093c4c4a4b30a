#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <filesystem>
#include <memory>

#include "desktop_overlay/app/controller.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/surface/overlay_window.h"
#include "tests/support/browser/browser_test_support.h"
#include "tests/support/hotkey_press.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace pelmora::test {

inline constexpr Dword SIM_PROCESS = 4242;

// A running host over a stand-in desktop with the simulator in front and a local feed.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine is closed to this process's own port; the host judges by its policy.
        server = std::make_unique<FeedServer>(KEY);
        ASSERT_TRUE(server->listen(feed_port())) << "port " << feed_port() << " is taken";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        scratch = make_scratch_directory(std::string("pelmora-host-") + info->test_suite_name() + "-" + info->name());
        data = scratch / "PelmoraOverlay";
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
        if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
    }

    FeedPolicy policy() const { return FeedPolicy(server->origin().toStdString()); }
    SettingsStore store() const { return SettingsStore(data, policy()); }
    void save(const Settings& settings) { store().save(settings); }

    Controller& start() {
        controller = new Controller(*qApp, store(), win32_desktop());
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
        const auto handle = static_cast<std::uintptr_t>(controller->surface()->winId());
        const auto& all = standin.positions();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->window == handle) return *it;
        }
        return std::nullopt;
    }

    bool shows_overlay(int timeout_ms = 15000) {
        return wait_until([this] { return controller->surface()->isVisible(); }, timeout_ms);
    }

    QString message_line() const { return controller->panel().message()->text(); }

    standin::Win32StandIn standin;
    std::unique_ptr<FeedServer> server;
    std::filesystem::path scratch;
    std::filesystem::path data;  // the data folder's place inside the scratch folder
    std::uintptr_t sim = 0;
    Controller* controller = nullptr;
};

}  // namespace pelmora::test
