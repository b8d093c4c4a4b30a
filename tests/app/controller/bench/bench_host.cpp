// The host's own cost while the simulator runs: one follow tick with the overlay shown
// (detection and placement, on the Win32 stand-in), the median and the worst of many, and the
// CPU that the host and its browser processes use while the live feed is loaded and the overlay
// is hidden. bench_host_x11 gives the same on the X11 desktop.
// Usage: bench_host [idle-seconds]   (default 30)
#include <QApplication>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "desktop_overlay/app/controller.h"
#include "desktop_overlay/surface/overlay_window.h"
#include "tests/app/controller/bench/tick_times.h"
#include "tests/support/event_loop.h"
#include "tests/support/feed_server/feed_server.h"
#include "tests/support/process_figures.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace {

const QString KEY = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z");

}  // namespace

int main(int argc, char** argv) {
    if (!pelmora::test::prepare_browser_process()) return 1;
    QApplication app(argc, argv);
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    if (idle_seconds <= 0) {
        std::fprintf(stderr, "usage: bench_host [seconds]\n");
        return 2;
    }

    pelmora::test::FeedServer server(KEY);
    if (!server.listen()) return 1;
    const pelmora::FeedPolicy policy(server.origin().toStdString());
    pelmora::standin::Win32StandIn standin;
    standin.adopt_unknown_windows(true);
    standin.add_process(4242, {u"C:\\iRacing\\iRacingSim64DX11.exe"});
    pelmora::standin::Window sim;
    sim.class_name = u"SimWinClass";
    sim.process_id = 4242;
    sim.client = {0, 0, 2560, 1440};
    standin.set_foreground(standin.add_window(sim));

    const auto data = std::filesystem::temp_directory_path() / ("pelmora-bench-host-" + std::to_string(getpid()));
    pelmora::SettingsStore(data, policy)
        .save(pelmora::Settings(server.page_url(QString(), QStringLiteral("key=") + KEY).toStdString()));
    auto* controller = new pelmora::Controller(app, pelmora::SettingsStore(data, policy), pelmora::win32_desktop());
    if (!pelmora::test::wait_until([&] { return controller->surface()->isVisible(); }, 30000)) {
        std::fprintf(stderr, "the overlay never appeared\n");
        return 1;
    }

    // Ticks run back to back here; the timer runs them ten times a second.
    controller->follow_timer()->stop();
    pelmora::test::print_ticks("follow tick, overlay shown (Win32 stand-in)",
                               pelmora::test::time_ticks(20000, [&] { controller->follow(); }));
    controller->follow_timer()->start();

    controller->toggle();  // hidden; the feed stays loaded and probed
    pelmora::test::settle(2000);
    const auto before = pelmora::test::measure_process_tree(getpid());
    pelmora::test::settle(idle_seconds * 1000);
    const auto after = pelmora::test::measure_process_tree(getpid());
    const double cpu = after.cpu_seconds - before.cpu_seconds;
    std::printf(
        "idle, feed loaded, overlay hidden: %.2f s CPU in %d s (%.2f %% of one core) over %d processes, "
        "PSS %.1f MiB\n",
        cpu, idle_seconds, cpu / idle_seconds * 100, after.processes, after.pss_kib / 1024.0);
    controller->cleanup();
    delete controller;
    std::filesystem::remove_all(data);
    return 0;
}
