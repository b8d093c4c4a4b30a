// The live surface against a bare view of the same page: CPU time and PSS of the host and
// its browser processes over a fixed time with the sample feed loaded and healthy.
// Each side runs in a child process of its own, so that the figures of one tree never mix
// with the other's; this process only measures.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QWebEngineView>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "desktop_overlay/surface/overlay_window.h"
#include "tests/support/event_loop.h"
#include "tests/support/feed_server/feed_server.h"
#include "tests/support/process_figures.h"

namespace {

const QString KEY = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z");

using Figures = pelmora::test::ProcessFigures;
using pelmora::test::measure_process_tree;

// A child: shows the page one way and keeps it up until killed.
int show(const QString& kind, const QString& page_url, const QString& origin) {
    std::unique_ptr<QWebEngineView> view;
    if (kind == QLatin1String("surface")) {
        auto surface = std::make_unique<pelmora::OverlayWindow>(pelmora::FeedPolicy(origin.toStdString()));
        surface->load_feed(page_url.toStdString());
        if (!pelmora::test::wait_until([&] { return surface->healthy(); }, 20000)) return 3;
        view = std::move(surface);
    } else {
        view = std::make_unique<QWebEngineView>();
        bool loaded = false;
        QObject::connect(view.get(), &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
        view->load(QUrl(page_url));
        if (!pelmora::test::wait_until([&] { return loaded; }, 20000)) return 3;
    }
    view->resize(1280, 720);
    view->show();
    std::printf("ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}

Figures run_side(const QString& kind, const QString& page_url, const QString& origin, int seconds) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--show"), kind, page_url, origin});
    if (!pelmora::test::wait_until([&] { return child.canReadLine() || child.state() == QProcess::NotRunning; },
                                   30000) ||
        !child.readLine().startsWith("ready")) {
        std::fprintf(stderr, "%s did not come up\n", qPrintable(kind));
        std::exit(1);
    }
    const int pid = static_cast<int>(child.processId());
    pelmora::test::settle(2000);  // let start-up work settle
    const Figures before = measure_process_tree(pid);
    // PSS is the mean of one sample a second; CPU time the growth over the whole span.
    long long pss_total = 0;
    Figures after;
    for (int second = 0; second < seconds; ++second) {
        pelmora::test::settle(1000);
        after = measure_process_tree(pid);
        pss_total += after.pss_kib;
    }
    after.cpu_seconds -= before.cpu_seconds;
    after.pss_kib = pss_total / seconds;
    child.kill();
    child.waitForFinished(10000);
    return after;
}

}  // namespace

int main(int argc, char** argv) {
    if (!pelmora::test::prepare_browser_process()) return 1;
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() == 5 && args[1] == QLatin1String("--show")) return show(args[2], args[3], args[4]);

    const int seconds = args.size() > 1 ? args[1].toInt() : 30;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: bench_surface [seconds]\n");
        return 2;
    }
    pelmora::test::FeedServer server(KEY);
    if (!server.listen()) return 1;
    const QString page_url = server.page_url(QString(), QStringLiteral("key=") + KEY);
    std::printf("sample feed %s, %d s each, one side after the other\n", qPrintable(server.origin()), seconds);
    const Figures surface = run_side(QStringLiteral("surface"), page_url, server.origin(), seconds);
    const Figures bare = run_side(QStringLiteral("bare"), page_url, server.origin(), seconds);
    std::printf("%-22s %14s %14s %8s\n", "", "live surface", "bare view", "ratio");
    std::printf("%-22s %14.2f %14.2f %8.2f\n", "CPU time (s)", surface.cpu_seconds, bare.cpu_seconds,
                bare.cpu_seconds > 0 ? surface.cpu_seconds / bare.cpu_seconds : 0.0);
    std::printf("%-22s %14.1f %14.1f %8.2f\n", "PSS, mean (MiB)", surface.pss_kib / 1024.0, bare.pss_kib / 1024.0,
                bare.pss_kib > 0 ? double(surface.pss_kib) / double(bare.pss_kib) : 0.0);
    std::printf("%-22s %14d %14d\n", "processes", surface.processes, bare.processes);
    return 0;
}
