// How the live surface comes back by itself, with the program's own waits: for each kind of
// fault, when the user is told and when the overlay is healthy again, with no call from
// outside; and how many loads a page that ends its render process at every load costs.
#include <QApplication>
#include <QElapsedTimer>
#include <QWebEnginePage>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/surface/overlay_page.h"
#include "desktop_overlay/surface/overlay_window.h"
#include "tests/support/event_loop.h"
#include "tests/support/feed_server/feed_server.h"

namespace {

using pelmora::OverlayWindow;
using pelmora::test::Fault;
using pelmora::test::FeedServer;
using pelmora::test::settle;
using pelmora::test::wait_until;

const QString KEY = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z");

// One fault's run: a fresh live surface, the clock started at its load.
class Run {
public:
    // The link and the policy's origin are taken from the server here, so the server has to be
    // listening on its final port when a Run is made. Nothing loads until load().
    explicit Run(FeedServer& server)
        : link_(server.page_url(QString(), QStringLiteral("key=") + KEY).toStdString()) {
        surface_ = std::make_unique<OverlayWindow>(pelmora::FeedPolicy(server.origin().toStdString()));
        // The handler captures `this`, so a Run must stay where it was constructed; with the
        // surface as context, the connection ends with it.
        QObject::connect(surface_.get(), &OverlayWindow::healthChanged, surface_.get(), [this](const QString& m) {
            last_message_ = m;
            if (m.startsWith(pelmora::qt_text(pelmora::FEED_STATE_PREFIX))) last_healthy_ms_ = clock_.elapsed();
        });
    }
    void load() {
        // Started before the load is asked for, because the health handler reads this clock and a
        // signal raised during the load must find it running.
        clock_.start();
        surface_->load_feed(link_);
    }
    // Seconds from the load until `condition` held; -1 when it did not within `limit_s`.
    double until(const std::function<bool()>& condition, int limit_s) {
        if (!wait_until(condition, limit_s * 1000)) return -1;
        // The limit counts from this call but the result from load(), so callers subtract a moment
        // of their own: a fault at 12.0 and a return of 14.5 mean 2.5 s.
        return clock_.elapsed() / 1000.0;
    }
    double until_message(std::string_view text, int limit_s) {
        // Only the latest message is compared, and in full; one still standing from before the
        // call satisfies this at once.
        return until([&] { return last_message_ == pelmora::qt_text(text); }, limit_s);
    }
    double until_healthy(int limit_s) {
        return until([&] { return surface_->healthy(); }, limit_s);
    }
    double now() const { return clock_.elapsed() / 1000.0; }
    // Stays 0 until a first feed state message arrives, and moves on with each later one.
    double last_healthy() const { return last_healthy_ms_ / 1000.0; }
    OverlayWindow& surface() { return *surface_; }

private:
    std::string link_;
    std::unique_ptr<OverlayWindow> surface_;
    QElapsedTimer clock_;
    QString last_message_;
    qint64 last_healthy_ms_ = 0;
};

void kill_render_process(OverlayWindow& surface) {
    const qint64 pid = surface.browser_page()->renderProcessPid();
    // A pid of 0 means that there is no render process, and kill() with 0 would signal this
    // benchmark's whole process group.
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Called before a scenario's Run is made, since the one before may have left a fault set or the
// server closed.
void reset(FeedServer& server, quint16 port) {
    server.set_fault(Fault::none);
    if (!server.listening()) (void)server.listen(port);
}

}  // namespace

int main(int argc, char** argv) {
    if (!pelmora::test::prepare_browser_process()) return 1;
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    // Text that is not a number becomes 0 and ends in the usage message.
    const int outage = args.size() > 1 ? args[1].toInt() : 20;
    if (outage <= 0) {
        std::fprintf(stderr, "usage: bench_recovery [outage seconds]\n");
        return 2;
    }
    FeedServer server(KEY);
    if (!server.listen()) return 1;
    // Kept so that the server can return on the same port, the one that a surface's link and
    // policy already name.
    const quint16 port = server.port();
    std::printf("sample feed %s; times in seconds from the surface's load; -1: not within the limit\n",
                qPrintable(server.origin()));

    {
        Run run(server);
        run.load();
        run.until_healthy(30);
        for (int round = 1; round <= 3; ++round) {
            const double ended = run.now();
            kill_render_process(run.surface());
            // The message is awaited first, so that the wait for health does not end on the state
            // from before the kill.
            const double told = run.until_message(pelmora::BROWSER_STOPPED_MESSAGE, 30);
            const double healthy = run.until_healthy(90);
            std::printf("render process ended (%d of 3): told after %.2f, healthy again after %.2f\n", round,
                        told - ended, healthy < 0 ? -1 : healthy - ended);
        }
    }
    {
        reset(server, port);
        Run run(server);
        // Closed only after the Run has taken its link, and before the load, so that the first
        // attempt already fails.
        server.close();
        run.load();
        settle(outage * 1000);
        (void)server.listen(port);
        // Read once the server listens again: with the default 20 s outage this is about 20, and
        // health at 26 prints as 26 and 6.
        const double back = run.now();
        const double healthy = run.until_healthy(outage + 120);
        std::printf("feed away for the first %d s: healthy after %.2f, %.2f after the feed returned\n", outage, healthy,
                    healthy < 0 ? -1 : healthy - back);
    }
    {
        reset(server, port);
        Run run(server);
        server.set_fault(Fault::hold_responses);
        run.load();
        const double told = run.until_message(pelmora::LOAD_FAILED_MESSAGE, 90);
        // Answers are held until the user has been told or 90 s have passed; recovery is then
        // timed from this moment.
        server.set_fault(Fault::none);
        const double answering = run.now();
        const double healthy = run.until_healthy(120);
        std::printf("a server that never answers: told after %.2f; answering again, healthy %.2f later\n", told,
                    healthy < 0 ? -1 : healthy - answering);
    }
    {
        reset(server, port);
        Run run(server);
        server.set_fault(Fault::never_answers);
        run.load();
        run.until_healthy(30);
        const double told = run.until_message(pelmora::BROWSER_STOPPED_MESSAGE, 60);
        server.set_fault(Fault::none);
        // Read before waiting for health again, because the recovery's own messages move this time
        // on.
        const double hung_at = run.last_healthy();
        const double healthy = run.until_healthy(90);
        std::printf("a page that hangs: told %.2f after its last good answer; healthy %.2f after it\n",
                    told < 0 ? -1 : told - hung_at, healthy < 0 ? -1 : healthy - hung_at);
    }
    {
        reset(server, port);
        Run run(server);
        int loads = 0;
        QObject::connect(&server, &FeedServer::requestReceived, &run.surface(),
                         [&](const pelmora::test::ReceivedRequest& r) {
                             // Counts requests for the page itself, leaving out those for other
                             // paths.
                             if (r.path == QLatin1String("/sim-overlay")) ++loads;
                         });
        // loadFinished also comes for a load that failed, so the kill follows either outcome;
        // connected before load() to catch the first.
        QObject::connect(run.surface().browser_page(), &QWebEnginePage::loadFinished, &run.surface(),
                         [&] { kill_render_process(run.surface()); });
        run.load();
        settle(60000);
        std::printf("60 s of a render process that ends at every load: %d loads started\n", loads);
    }
    return 0;
}
