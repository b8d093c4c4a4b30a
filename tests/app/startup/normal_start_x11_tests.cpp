// The program's normal start as a real process, as a user's session starts it: on an X11
// desktop of the test's own (Xvfb, openbox, xcompmgr, a tray host), with GNOME Keyring on a
// session bus of the test's own, the simulator's stand-in under Wine and a local feed, in a
// Wayland session's environment whose X display is the test's. Only the feed origin is the
// local feed's; everything is checked from outside: the X server, its framebuffer and the feed
// server. The cases share the desktop and, in their order, one running program.
#include <signal.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop_overlay/app/native.h"
#include "desktop_overlay/policy/feed_policy.h"
#include "desktop_overlay/policy/layout.h"
#include "desktop_overlay/settings/settings.h"
#include "tests/keyring/keyring_session.h"
#include "tests/support/child_process.h"
#include "tests/support/feed_server/feed_server.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/x11/x11_session.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

const QString KEY = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z");
const std::string OVERLAY_TITLE = "Pelmora in-game overlay";
const std::string SETTINGS_TITLE = "Pelmora Overlay — Settings";
const Layout PLACEMENT(80, 50, 50);

void run_events(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// What the cases share: the desktop with its tray host, the secret store, the feed, the
// simulator in front, and the program once started.
struct World {
    World() : x(run_events), folder(make_scratch_directory("pelmora-normal-start")) {
        x.start_tray_host();
        keyring.start_keyring("driver", std::string("driver's login"));
        if (!feed.listen()) throw std::runtime_error("the feed server found no port");
        simulator = std::make_unique<Simulator>(x, simulator_program().string());
        simulator_window = simulator->wait_for_window();
        if (simulator_window == 0) throw std::runtime_error("the simulator's window did not come");
    }
    ~World() {
        simulator.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // Ends a program that a case left running, as the session's end does; false when a process
    // of it is still there afterwards.
    bool end_program() {
        if (!program) return true;
        const std::vector<ProcessMark> processes = process_tree(program->pid());
        kill(program->pid(), SIGTERM);
        program->finish(30s);
        program.reset();
        return x.wait_until([&] { return std::none_of(processes.begin(), processes.end(), still_running); }, 10s);
    }

    X11Session x;
    KeyringSession keyring;
    FeedServer feed{KEY};
    fs::path folder;
    std::unique_ptr<Simulator> simulator;
    xcb_window_t simulator_window = 0;
    std::unique_ptr<ChildProcess> program;
};

std::unique_ptr<World> world;

class NormalStart : public ::testing::Test {
protected:
    X11Session& x() { return world->x; }
    fs::path data_home() const { return world->folder / "data"; }

    // The settings as the user saved them: through the program's own store and its secret
    // store, on the bus the program uses too.
    void save_settings() {
        const FeedPolicy policy(world->feed.origin().toStdString());
        SettingsStore(data_home() / "PelmoraOverlay", policy, native::protection())
            .save(Settings(world->feed.page_url(QString(), QStringLiteral("key=") + KEY).toStdString(), PLACEMENT));
    }

    // The program, started once for the cases that follow, with its settings saved before.
    ChildProcess& program() {
        if (!world->program) {
            save_settings();
            world->program =
                std::make_unique<ChildProcess>(ProcessSpec{{PROBE},
                                                           {{"PROBE_NORMAL_START", world->feed.origin().toStdString()},
                                                            {"DISPLAY", x().display()},
                                                            {"WAYLAND_DISPLAY", "wayland-of-no-compositor"},
                                                            {"XDG_SESSION_TYPE", "wayland"},
                                                            {"QT_QPA_PLATFORM", "wayland"},
                                                            {"XDG_DATA_HOME", data_home().string()}},
                                                           world->folder.string()});
        }
        return *world->program;
    }

    // Waits for `condition`, but not once the program has ended.
    bool while_running(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        const pid_t pid = program().pid();
        bool ended = false;
        const bool held = x().wait_until(
            [&] {
                const std::vector<ProcessMark> processes = process_tree(pid);
                ended = processes.empty() || !still_running(processes.front());
                return ended || condition();
            },
            timeout);
        if (ended) ADD_FAILURE() << "the program ended: " << program().finish(0s).err;
        return held && !ended;
    }

    void activate(xcb_window_t window) { ASSERT_TRUE(x().activate(window)); }

    // Where the overlay belongs over the simulator's client area as the X server has it now.
    std::optional<Rect> expected_place() {
        const std::optional<Rect> client = x().client_area(world->simulator_window);
        if (!client) return std::nullopt;
        const PixelBox box = overlay_bounds({client->x(), client->y(), client->width(), client->height()}, PLACEMENT);
        return Rect(box.x, box.y, box.width, box.height);
    }

    // The live overlay's window, once the program has made it.
    std::optional<xcb_window_t> overlay() { return x().titled(program().pid(), OVERLAY_TITLE); }
    bool overlay_shown() {
        const std::optional<xcb_window_t> window = overlay();
        return window && x().viewable(*window);
    }
};

TEST_F(NormalStart, AWaylandSessionsEnvironmentRunsItAsAnX11ClientWithItsIconInTheTray) {
    const pid_t pid = program().pid();
    std::optional<xcb_window_t> icon;
    ASSERT_TRUE(while_running([&] { return (icon = x().tray_icon_of(pid)).has_value(); }, 60s))
        << "no window of the program in the tray host";
    EXPECT_FALSE(x().windows_of(pid).empty());
    // Its settings opened with the key from the secret store: the dialog did not open to say
    // they could not be read.
    const std::optional<xcb_window_t> dialog = x().titled(pid, SETTINGS_TITLE);
    EXPECT_FALSE(dialog && x().viewable(*dialog)) << "the settings dialog opened";
}

TEST_F(NormalStart, TheLiveFeedLiesOverTheSimulatorsClientAreaWithTheSimulatorShowingThrough) {
    program();
    activate(world->simulator_window);
    ASSERT_TRUE(while_running([&] { return overlay_shown(); }, 60s)) << "the overlay was never shown";
    const xcb_window_t window = *overlay();
    ASSERT_TRUE(x().wait_until([&] { return x().client_area(window) == expected_place(); }))
        << "the overlay is not over the simulator's client area";
    EXPECT_TRUE(x().override_redirect(window));
    EXPECT_EQ(x().input_rectangles(window), 0) << "the overlay takes clicks";
    EXPECT_EQ(x().stacking().back(), window);
    EXPECT_EQ(x().active_window(), world->simulator_window) << "the overlay was activated";
    EXPECT_TRUE(world->feed.socket_keys().contains(KEY)) << "the page did not open the feed's socket with its key";

    // On screen: the feed's panels over the simulator, whose colour shows through the page's
    // transparent parts; an opaque overlay, or one under the simulator, shows only one of them.
    Composition seen;
    const bool composed = x().wait_until(
        [&] {
            const std::optional<Screenshot> shot = x().screenshot();
            if (!shot) return false;
            seen = composition(*shot, *expected_place());
            return seen.drawn > 0 && seen.simulator > seen.drawn;
        },
        20s);
    EXPECT_TRUE(composed) << seen.drawn << " points of the feed's panels, " << seen.simulator << " of the simulator";
}

TEST_F(NormalStart, AnotherActiveWindowHidesItAndTheSimulatorBringsItBack) {
    program();
    activate(world->simulator_window);
    ASSERT_TRUE(while_running([&] { return overlay_shown(); }, 60s)) << "the overlay was never shown";

    // A window beside the simulator: nothing but the simulator's colour is left over its client area.
    const xcb_window_t other = x().make_window(Rect(1300, 100, 400, 300));
    activate(other);
    EXPECT_TRUE(x().wait_until([&] { return !overlay_shown(); }, 5s)) << "shown over another active window";
    Composition seen;
    EXPECT_TRUE(x().wait_until(
        [&] {
            const std::optional<Screenshot> shot = x().screenshot();
            seen = shot ? composition(*shot, *expected_place()) : Composition{1, 0};
            return seen.drawn == 0;
        },
        5s))
        << seen.drawn << " points of the feed's panels are still on screen";

    activate(world->simulator_window);
    EXPECT_TRUE(x().wait_until([&] { return overlay_shown() && x().client_area(*overlay()) == expected_place(); }, 5s))
        << "not back over the simulator";
    x().destroy_window(other);
}

TEST_F(NormalStart, QuitOverlayInItsTrayMenuEndsItAndEveryProcessOfIt) {
    ChildProcess& started = program();
    std::optional<xcb_window_t> icon;
    ASSERT_TRUE(while_running([&] { return (icon = x().tray_icon_of(started.pid())).has_value(); }, 60s));
    // The engine's processes are up once the feed has been shown.
    activate(world->simulator_window);
    ASSERT_TRUE(while_running([&] { return overlay_shown(); }, 60s));
    const std::vector<ProcessMark> processes = process_tree(started.pid());
    EXPECT_GT(processes.size(), 1U) << "no process of the browser engine";

    // The tray icon's menu, as the user opens it; its last entry is "Quit overlay".
    const Rect at = *x().client_area(*icon);
    ASSERT_TRUE(x().xdotool({"mousemove", "--sync", std::to_string(at.x() + at.width() / 2),
                             std::to_string(at.y() + at.height() / 2), "click", "3"}));
    const auto menu_open = [&] {
        const std::vector<xcb_window_t> windows = x().windows_of(started.pid());
        return std::any_of(windows.begin(), windows.end(), [&](xcb_window_t window) {
            return window != icon && window != overlay() && x().override_redirect(window) && x().viewable(window);
        });
    };
    ASSERT_TRUE(x().wait_until(menu_open, 10s)) << "the tray menu did not open";
    ASSERT_TRUE(x().xdotool({"key", "Up", "Return"}));

    const ProcessResult ended = started.finish(30s);
    EXPECT_EQ(ended.status, 0) << ended.err;
    const auto left = [&] {
        std::vector<ProcessMark> running;
        for (const ProcessMark& process : processes) {
            if (still_running(process)) running.push_back(process);
        }
        return running;
    };
    EXPECT_TRUE(x().wait_until([&] { return left().empty(); }, 10s)) << left().size() << " of its processes still run";
    world->program.reset();
}

}  // namespace
}  // namespace pelmora::test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    QCoreApplication app(argc, argv);  // the feed server's event loop
    int status = 1;
    try {
        pelmora::test::world = std::make_unique<pelmora::test::World>();
        status = RUN_ALL_TESTS();
        if (!pelmora::test::world->end_program()) {
            std::fprintf(stderr, "a process of the program outlived its end\n");
            status = 1;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "the desktop did not start: %s\n", failure.what());
    }
    pelmora::test::world.reset();
    return status;
}
