// Normal start with the platform answer "Windows" and observable seams, so that tests can run
// every step after the platform check here, in real processes. Controlled by environment:
//   PROBE_NORMAL_START the origin of a local feed: the program's own normal start, with only its
//                     feed origin replaced by this one; every other variable is then ignored
//   PROBE_TRAY        "1" when a tray is available; "file": once the file PROBE_TRAY_FILE exists;
//                     "system": the real question (a tray host on the X display)
//   PROBE_TRAY_WAIT_MS how long start-up waits for a tray; unset: the program's own wait
//   PROBE_CONTROLLER  "quit": quit at once; "hold": quit when the file PROBE_RELEASE exists;
//                     "tray": the tray icon shown, then as "hold";
//                     "feed": a tray icon and a live surface on the local sample feed, whose
//                     origin is the engine's, then as "hold"
//   PROBE_ROUTE       "held": the feed's route is direct, answered once the file
//                     PROBE_ROUTE_RELEASE exists; unset: the system's
// It prints one line per notice, "CONTROLLER" lines describing what the controller saw, and
// "ROUTE" and "FEED" lines on the route's question and the feed's load.
#include <QApplication>
#include <QFile>
#include <QNetworkInformation>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "desktop_overlay/app/startup.h"
#include "desktop_overlay/app/tray.h"
#include "desktop_overlay/surface/overlay_window.h"
#include "tests/support/feed_server/feed_server.h"

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// One whole line at once: the route's question prints from a thread of its own.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The route's question, held until the test lets it through.
pelmora::RouteAnswer held_route(std::string_view) {
    const bool gui = QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    say(std::string("ROUTE asked on-gui-thread ") + (gui ? "1" : "0"));
    const QString release = QString::fromLocal8Bit(variable("PROBE_ROUTE_RELEASE"));
    for (int i = 0; i < 6000 && !QFile::exists(release); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    say("ROUTE answered");
    return pelmora::RouteAnswer::direct();
}

// The controller of "feed": a tray icon and a live surface on the sample feed, which says when
// its first request arrives and when the surface is healthy.
class FeedController : public QObject {
public:
    explicit FeedController(const pelmora::FeedPolicy& policy)
        : server_(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z")),
          tray_(pelmora::tray_icon()),
          surface_(policy) {
        const quint16 port = static_cast<quint16>(QString::fromStdString(policy.origin()).section(':', -1).toUInt());
        if (!server_.listen(port)) say("FEED cannot listen");
        tray_.show();
        say("CONTROLLER tray");
        connect(&server_, &pelmora::test::FeedServer::requestReceived, this, [this] {
            if (!requested_) say("FEED first request");
            requested_ = true;
        });
        auto* watch = new QTimer(this);
        connect(watch, &QTimer::timeout, this, [this, watch] {
            if (!surface_.healthy()) return;
            watch->stop();
            const QNetworkInformation* network = QNetworkInformation::instance();
            say("FEED healthy; network information " +
                (network ? network->backendName().toStdString() : std::string("none")));
        });
        watch->start(50);
        surface_.load_feed(
            server_.page_url(QString(), QStringLiteral("key=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z"))
                .toStdString());
        say("FEED loading");
    }

private:
    pelmora::test::FeedServer server_;
    QSystemTrayIcon tray_;
    pelmora::OverlayWindow surface_;
    bool requested_ = false;
};

const char* notice_name(pelmora::StartNotice notice) {
    switch (notice) {
        case pelmora::StartNotice::AlreadyRunning:
            return "already-running";
        case pelmora::StartNotice::NoTray:
            return "no-tray";
        case pelmora::StartNotice::NoDataDirectory:
            return "no-data-directory";
    }
    return "?";
}

void print_variable(const char* name) {
    const char* value = std::getenv(name);
    std::cout << "CONTROLLER env " << name << "=" << (value ? value : "<unset>") << std::endl;
}

int finish(const pelmora::StartResult& result) {
    if (const auto* message = std::get_if<std::string>(&result)) {
        std::cerr << *message << '\n';
        return 1;
    }
    return std::get<int>(result);
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::string origin = variable("PROBE_NORMAL_START"); !origin.empty()) {
        pelmora::StartOptions options = pelmora::default_start_options();
        options.feed_origin = origin;
        return finish(pelmora::main(argc, argv, options));
    }

    pelmora::StartOptions options = pelmora::default_start_options();
    options.platform_problem = [] { return std::optional<std::string>(); };
    options.notify = [](pelmora::StartNotice notice, const QString& title, const QString& text) {
        std::cout << "NOTICE " << notice_name(notice) << " | " << title.toStdString() << " | " << text.toStdString()
                  << std::endl;
    };
    const std::string tray = variable("PROBE_TRAY");
    if (tray == "file") {
        options.tray_available = [] { return QFile::exists(QString::fromLocal8Bit(variable("PROBE_TRAY_FILE"))); };
    } else if (tray != "system") {
        options.tray_available = [tray] { return tray == "1"; };
    }
    if (!variable("PROBE_TRAY_WAIT_MS").empty()) {
        options.tray_wait = std::chrono::milliseconds(std::stoi(variable("PROBE_TRAY_WAIT_MS")));
    }
    options.make_controller = [](QApplication& app, const std::filesystem::path& directory,
                                 const pelmora::FeedPolicy& policy) {
        std::cout << "CONTROLLER directory " << directory.string() << std::endl;
        std::cout << "CONTROLLER origin " << policy.origin() << std::endl;
        std::cout << "CONTROLLER name " << QApplication::applicationName().toStdString() << " quit-on-last-window "
                  << QApplication::quitOnLastWindowClosed() << " share-gl "
                  << QApplication::testAttribute(Qt::AA_ShareOpenGLContexts) << std::endl;
        for (const char* name : {"QTWEBENGINE_DISABLE_SANDBOX", "QTWEBENGINE_CHROMIUM_FLAGS",
                                 "QTWEBENGINE_REMOTE_DEBUGGING", "QTWEBENGINE_LOOKALIKE"}) {
            print_variable(name);
        }
        const std::string mode = variable("PROBE_CONTROLLER").empty() ? "quit" : variable("PROBE_CONTROLLER");
        std::unique_ptr<QObject> controller =
            mode == "feed" ? std::make_unique<FeedController>(policy) : std::make_unique<QObject>();
        if (mode == "tray") {
            auto* icon = new QSystemTrayIcon(pelmora::tray_icon(), controller.get());
            icon->show();
            say("CONTROLLER tray");
        }
        if (mode == "hold" || mode == "feed" || mode == "tray") {
            auto* timer = new QTimer(controller.get());
            QObject::connect(timer, &QTimer::timeout, &app, [&app] {
                if (QFile::exists(QString::fromLocal8Bit(std::getenv("PROBE_RELEASE")))) app.exit(7);
            });
            timer->start(20);
        } else {
            QTimer::singleShot(0, &app, [&app] { app.exit(0); });
        }
        return controller;
    };

    if (variable("PROBE_CONTROLLER") == "feed") {
        // The engine is closed to the origin of a feed server that starts with the controller.
        const quint16 port = pelmora::test::free_loopback_port();
        if (port == 0) return 3;
        options.feed_origin = pelmora::test::loopback_origin(port);
    }
    if (variable("PROBE_ROUTE") == "held") options.route_query = held_route;

    return finish(pelmora::main(argc, argv, options));
}
