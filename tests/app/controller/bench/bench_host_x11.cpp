// The host's own cost on the X11 desktop, over the simulator's Win32 stand-in run by Wine on a
// desktop of the bench's own (Xvfb, openbox, xcompmgr): one follow tick with the overlay shown
// over the Wine window, the median and the worst of many, and one with another window in front;
// then the CPU that the host and its browser processes use with the feed loaded, while the
// simulator runs behind another window and while it does not run, beside the X server's.
// Usage: bench_host_x11 [idle-seconds]   (default 30)
#include <QApplication>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "desktop_overlay/app/controller.h"
#include "desktop_overlay/surface/overlay_window.h"
#include "tests/app/controller/bench/tick_times.h"
#include "tests/support/event_loop.h"
#include "tests/support/feed_server/feed_server.h"
#include "tests/support/process_figures.h"
#include "tests/support/win32_standin/win32_standin.h"
#include "tests/support/x11/x11_session.h"

namespace {

using pelmora::test::X11Session;

const QString KEY = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z");

void activate(X11Session& x, xcb_window_t window) {
    x.xdotool({"windowactivate", "--sync", std::to_string(window)});
    x.wait_until([&] { return x.active_window() == window; });
}

// The host's CPU (its browser processes with it, the desktop's helpers and Wine without) and the
// X server's, over `seconds` of the event loop.
void measure_idle(const char* what, X11Session& x, const std::set<int>& left_out, int seconds) {
    pelmora::test::settle(2000);
    const auto before = pelmora::test::measure_process_tree(getpid(), left_out);
    const auto server_before = pelmora::test::measure_process_tree(x.server_pid());
    pelmora::test::settle(seconds * 1000);
    const auto after = pelmora::test::measure_process_tree(getpid(), left_out);
    const auto server_after = pelmora::test::measure_process_tree(x.server_pid());
    const double cpu = after.cpu_seconds - before.cpu_seconds;
    std::printf("%s: %.2f s CPU in %d s (%.2f %% of one core) over %d processes, PSS %.1f MiB; X server %.2f s\n", what,
                cpu, seconds, cpu / seconds * 100, after.processes, after.pss_kib / 1024.0,
                server_after.cpu_seconds - server_before.cpu_seconds);
}

int run(QApplication& app, X11Session& x, int idle_seconds) {
    pelmora::test::FeedServer server(KEY);
    if (!server.listen()) return 1;
    const pelmora::FeedPolicy policy(server.origin().toStdString());
    pelmora::standin::Win32StandIn standin;  // the settings' protection, which Windows gives
    const auto data = std::filesystem::temp_directory_path() / ("pelmora-bench-host-x11-" + std::to_string(getpid()));
    pelmora::SettingsStore(data, policy)
        .save(pelmora::Settings(server.page_url(QString(), QStringLiteral("key=") + KEY).toStdString()));

    auto simulator = std::make_unique<pelmora::test::Simulator>(x, pelmora::test::simulator_program().string());
    const xcb_window_t window = simulator->wait_for_window();
    if (window == 0) {
        std::fprintf(stderr, "the simulator's window never came\n");
        return 1;
    }
    activate(x, window);
    auto* controller = new pelmora::Controller(app, pelmora::SettingsStore(data, policy), pelmora::x11_desktop());
    if (!pelmora::test::wait_until([&] { return controller->surface()->isVisible(); }, 30000)) {
        std::fprintf(stderr, "the overlay never appeared\n");
        return 1;
    }

    // Ticks run back to back here; the timer runs them ten times a second.
    controller->follow_timer()->stop();
    pelmora::test::print_ticks("follow tick, overlay shown (X11, over the Wine window)",
                               pelmora::test::time_ticks(2000, [&] { controller->follow(); }));
    const xcb_window_t other = x.make_window(pelmora::Rect(100, 100, 400, 300));
    activate(x, other);
    pelmora::test::print_ticks("follow tick, another window in front (X11)",
                               pelmora::test::time_ticks(2000, [&] { controller->follow(); }));
    controller->follow_timer()->start();

    const std::vector<pid_t> helpers = x.helper_pids();
    std::set<int> left_out(helpers.begin(), helpers.end());
    left_out.insert(simulator->pid());
    measure_idle("idle, feed loaded, simulator running behind another window", x, left_out, idle_seconds);
    simulator.reset();
    measure_idle("idle, feed loaded, simulator not running", x, left_out, idle_seconds);

    controller->cleanup();
    delete controller;
    std::filesystem::remove_all(data);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    if (idle_seconds <= 0) {
        std::fprintf(stderr, "usage: bench_host_x11 [seconds]\n");
        return 2;
    }
    // The desktop first: the application connects to its display, and goes before it.
    auto session = std::make_unique<X11Session>([](std::chrono::milliseconds time) {
        if (QCoreApplication::instance() != nullptr) {
            pelmora::test::settle(static_cast<int>(time.count()));
        } else {
            std::this_thread::sleep_for(time);
        }
    });
    setenv("DISPLAY", session->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (!pelmora::test::prepare_browser_process()) return 1;
    int status = 1;
    {
        QApplication app(argc, argv);
        status = run(app, *session, idle_seconds);
    }
    session.reset();
    return status;
}
