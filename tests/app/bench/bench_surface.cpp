// The live surface against a bare view of the same page: CPU time and PSS of the host and
// its browser processes over a fixed time with the sample feed loaded and healthy.
// Each side runs in a child process of its own, so that the figures of one tree never mix
// with the other's; this process only measures.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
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

#include "desktop_overlay/app/overlay_window.h"
#include "tests/support/feed_server/feed_server.h"

namespace {

const QString KEY = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z");

struct Figures {
    double cpu_seconds = 0;
    long long pss_kib = 0;
    int processes = 0;
};

// pid -> parent pid, for every process we can see.
std::map<int, int> parents() {
    std::map<int, int> out;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        if (!ok) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');  // the name may hold spaces
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1) out[pid] = fields[1].toInt();
    }
    return out;
}

std::set<int> tree(int root) {
    const std::map<int, int> parent = parents();
    std::set<int> members{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if (members.count(ppid) && !members.count(pid)) grew = members.insert(pid).second || grew;
        }
    }
    return members;
}

Figures measure(int root) {
    Figures f;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const int pid : tree(root)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13) continue;
        // utime and stime: fields 14 and 15 of the whole line, 12 and 13 after the name
        f.cpu_seconds += (fields[11].toDouble() + fields[12].toDouble()) / tick;
        QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        if (rollup.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : rollup.readAll().split('\n')) {
                if (line.startsWith("Pss:")) f.pss_kib += line.mid(4).trimmed().split(' ').value(0).toLongLong();
            }
        }
        ++f.processes;
    }
    return f;
}

// A child: shows the page one way and keeps it up until killed.
int show(const QString& kind, const QString& page_url, const QString& origin) {
    std::unique_ptr<QWebEngineView> view;
    if (kind == QLatin1String("surface")) {
        auto surface = std::make_unique<pelmora::OverlayWindow>(pelmora::FeedPolicy(origin.toStdString()));
        surface->load_feed(page_url.toStdString());
        if (!QTest::qWaitFor([&] { return surface->healthy(); }, 20000)) return 3;
        view = std::move(surface);
    } else {
        view = std::make_unique<QWebEngineView>();
        bool loaded = false;
        QObject::connect(view.get(), &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
        view->load(QUrl(page_url));
        if (!QTest::qWaitFor([&] { return loaded; }, 20000)) return 3;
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
    if (!QTest::qWaitFor([&] { return child.canReadLine() || child.state() == QProcess::NotRunning; }, 30000) ||
        !child.readLine().startsWith("ready")) {
        std::fprintf(stderr, "%s did not come up\n", qPrintable(kind));
        std::exit(1);
    }
    const int pid = static_cast<int>(child.processId());
    QTest::qWait(2000);  // let start-up work settle
    const Figures before = measure(pid);
    // PSS is the mean of one sample a second; CPU time the growth over the whole span.
    long long pss_total = 0;
    Figures after;
    for (int second = 0; second < seconds; ++second) {
        QTest::qWait(1000);
        after = measure(pid);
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
    if (geteuid() == 0) {
        std::fprintf(stderr, "The browser engine refuses to run as root: run as an ordinary user.\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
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
