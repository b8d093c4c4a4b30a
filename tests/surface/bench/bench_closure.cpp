// What the engine's closure costs: the live surface started without the closure's switches,
// with the switches of the closure before it had one way out (the feed's host and port let
// past a proxy that cannot be reached, written here as the reference), with today's closure
// (the relay, its route direct), and with it where the system sends the feed through a proxy
// (a test proxy in this process, reached by way of the relay), side by side, in turns. For
// each start: the wall time from starting the process to the first healthy answer of the feed
// page, and the PSS of the process and its browser processes a moment later.
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop_overlay/engine/engine_closure.h"
#include "desktop_overlay/surface/overlay_window.h"
#include "tests/support/event_loop.h"
#include "tests/support/feed_server/feed_server.h"
#include "tests/support/process_figures.h"
#include "tests/support/test_proxy/test_proxy.h"

namespace {

const QString KEY = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z");

// The closure as it was while the feed could still go direct: every connection to a proxy
// that cannot be reached but the feed's host and port, and no name resolved but the feed's.
std::vector<std::string> direct_switches(const QString& origin) {
    const QString authority = origin.section(QStringLiteral("://"), 1);
    const QString host = authority.section(QLatin1Char(':'), 0, 0);
    return {"--proxy-server=http://proxy.invalid:1", ("--proxy-bypass-list=<-loopback>;" + authority).toStdString(),
            ("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE " + host).toStdString(),
            "--force-webrtc-ip-handling-policy=disable_non_proxied_udp", "--disable-quic"};
}

// A child: shows the feed on a live surface and keeps it up until killed.
int show(const QString& page_url, const QString& origin, pelmora::FeedRoute* route) {
    pelmora::OverlayWindow surface{pelmora::FeedPolicy(origin.toStdString())};
    // As start-up does once its controller exists.
    if (route) route->begin_asking();
    surface.load_feed(page_url.toStdString());
    if (!pelmora::test::wait_until([&] { return surface.healthy(); }, 20000)) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}

struct Start {
    double ms = 0;
    double pss_mib = 0;
    int processes = 0;
};

enum Side { open, reference, closed, proxied };
constexpr int SIDES = 4;
const char* const SIDE_NAMES[SIDES] = {"open", "reference", "closed", "closed"};

Start start_once(Side side, const QString& page_url, const QString& origin, quint16 proxy_port) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : pelmora::test::PROXY_VARIABLES) environment.remove(QString::fromLatin1(name));
    if (side == proxied)
        environment.insert(QStringLiteral("http_proxy"), QStringLiteral("http://127.0.0.1:%1").arg(proxy_port));
    child.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--show"), QString::fromLatin1(SIDE_NAMES[side]), page_url, origin});
    if (!pelmora::test::wait_until([&] { return child.canReadLine() || child.state() == QProcess::NotRunning; },
                                   30000) ||
        !child.readLine().startsWith("ready")) {
        std::fprintf(stderr, "the surface did not come up\n");
        std::exit(1);
    }
    Start start;
    start.ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    pelmora::test::settle(2000);
    const auto figures = pelmora::test::measure_process_tree(static_cast<int>(child.processId()));
    start.pss_mib = static_cast<double>(figures.pss_kib) / 1024.0;
    start.processes = figures.processes;
    child.kill();
    child.waitForFinished(10000);
    return start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (!pelmora::test::prepare_browser_process()) return 1;
    const bool child = argc == 5 && std::strcmp(argv[1], "--show") == 0;
    std::unique_ptr<pelmora::EngineArguments> closed;
    std::vector<std::string> storage{argv[0]};
    if (child && std::strcmp(argv[2], "closed") == 0)
        closed = std::make_unique<pelmora::EngineArguments>(argv[0], argv[4]);
    if (child && std::strcmp(argv[2], "reference") == 0) {
        storage.emplace_back("--webEngineArgs");
        for (std::string& option : direct_switches(QString::fromLocal8Bit(argv[4]))) storage.push_back(option);
    }
    std::vector<char*> plain_argv;
    for (std::string& item : storage) plain_argv.push_back(item.data());
    plain_argv.push_back(nullptr);
    int plain_argc = child ? static_cast<int>(storage.size()) : argc;
    QApplication app(closed ? closed->argc() : plain_argc,
                     closed ? closed->argv() : (child ? plain_argv.data() : argv));
    if (child) {
        return show(QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]),
                    closed ? &closed->route() : nullptr);
    }

    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: bench_closure [rounds]\n");
        return 2;
    }
    pelmora::test::FeedServer server(KEY);
    if (!server.listen()) return 1;
    const QString page_url = server.page_url(QString(), QStringLiteral("key=") + KEY);
    pelmora::test::TestProxy proxy;
    if (!proxy.listen_on_loopback()) return 1;
    std::printf("sample feed %s, %d starts each, in turns\n", qPrintable(server.origin()), rounds);
    std::vector<double> ms[SIDES], pss[SIDES];
    int processes[SIDES] = {0, 0, 0, 0};
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < SIDES; ++side) {
            const Start s = start_once(static_cast<Side>(side), page_url, server.origin(), proxy.serverPort());
            ms[side].push_back(s.ms);
            pss[side].push_back(s.pss_mib);
            processes[side] = s.processes;
        }
    }
    if (proxy.requests().isEmpty()) {
        std::fprintf(stderr, "the proxied starts did not go through the proxy\n");
        return 1;
    }
    const auto fastest = [](const std::vector<double>& values) {
        return *std::min_element(values.begin(), values.end());
    };
    const auto row = [](const char* name, const char* format, const double(&values)[SIDES]) {
        std::printf("%-34s", name);
        for (const double value : values) std::printf(format, value);
        std::printf("\n");
    };
    std::printf("%-34s %14s %14s %14s %14s\n", "", "without", "direct switch", "relay, direct", "relay, proxy");
    double medians[SIDES], fastests[SIDES], memory[SIDES], counts[SIDES];
    for (int side = 0; side < SIDES; ++side) {
        medians[side] = median(ms[side]);
        fastests[side] = fastest(ms[side]);
        memory[side] = median(pss[side]);
        counts[side] = processes[side];
    }
    row("start to healthy feed, median (ms)", " %14.0f", medians);
    row("  fastest (ms)", " %14.0f", fastests);
    row("PSS 2 s later, median (MiB)", " %14.1f", memory);
    row("processes", " %14.0f", counts);
    std::printf("relay, direct against the direct switches: %+.1f %% time, %+.2f MiB PSS\n",
                100.0 * (medians[Side::closed] - medians[reference]) / medians[reference],
                memory[Side::closed] - memory[reference]);
    return 0;
}
