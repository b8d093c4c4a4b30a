#pragma once

#include "desktop_overlay/surface/overlay_window.h"
#include "tests/app/controller/host_fixture.h"
#include "tests/support/hotkey_press.h"

namespace pelmora::test {

inline constexpr Dword SIM_PROCESS = 4242;

// A running host over a stand-in desktop with the simulator in front and a local feed.
class HostTest : public HostFixture {
protected:
    void SetUp() override {
        start_feed_and_folder("pelmora-host-");
        // A fatal assertion in the helper returns only from the helper, so SetUp has to stop here
        // itself.
        if (HasFatalFailure()) return;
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

    Controller& start() { return start_on(win32_desktop()); }

    std::string link(const QString& query = QString()) const { return private_link(*server, query); }

    PixelBox expected(const Layout& layout) {
        // Reads the window as it is now, so a move made by the test is included.
        const auto& w = standin.window(sim);
        return overlay_bounds(
            {w.screen_origin.x, w.screen_origin.y, w.client.right - w.client.left, w.client.bottom - w.client.top},
            layout);
    }

    // The last placement of the live surface.
    std::optional<standin::WindowPosition> last_position() const {
        const auto handle = static_cast<std::uintptr_t>(controller->surface()->winId());
        const auto& all = standin.positions();
        // Searched from the newest back, because placements of other windows can be in the list
        // too.
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->window == handle) return *it;
        }
        return std::nullopt;
    }

    bool shows_overlay(int timeout_ms = 15000) {
        return wait_until([this] { return controller->surface()->isVisible(); }, timeout_ms);
    }

    std::uintptr_t sim = 0;
};

}  // namespace pelmora::test
