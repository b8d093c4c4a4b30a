// Normal start: the platform and argument checks, the data folder and single-instance lock,
// the tray check, and the controller running until the user quits.
#include "desktop_overlay/app/startup.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLockFile>
#include <QMessageBox>
#include <QNetworkInformation>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

#include "desktop_overlay/app/controller.h"
#include "desktop_overlay/app/native.h"
#include "desktop_overlay/base/qt_text.h"
#include "desktop_overlay/engine/browser_application.h"

namespace pelmora {
namespace {

const QString TITLE = QStringLiteral("Pelmora Overlay");

void show_notice(StartNotice notice, const QString& title, const QString& text) {
    if (notice == StartNotice::AlreadyRunning) {
        QMessageBox::information(nullptr, title, text);
    } else {
        QMessageBox::warning(nullptr, title, text);
    }
}

// The route is asked again when the system reports another network, where it can: on Windows
// the Network List Manager. Where no backend loads, the kept route ages out after a minute.
// Connected before any surface listens (one does only once a load has failed), so that the
// load a surface makes when the network comes online finds the kept route stale already. The
// connections end with `context`.
void follow_network(FeedRoute& route, QObject& context) {
    if (!QNetworkInformation::loadDefaultBackend()) return;
    const QNetworkInformation* network = QNetworkInformation::instance();
    QObject::connect(network, &QNetworkInformation::reachabilityChanged, &context,
                     [&route] { route.network_changed(); });
    QObject::connect(network, &QNetworkInformation::transportMediumChanged, &context,
                     [&route] { route.network_changed(); });
}

// The program's end once its own things are closed, while a question for the route is still out:
// automatic proxy detection can take tens of seconds more, and nothing calls it off.
// WORKAROUND(Qt proxy code): the usual end tears Qt's proxy resolver down under the question's
// thread (Qt 6.8 with libproxy, along with the application object) or waits for it (Qt 6.4,
// whose libproxy thread is joined at exit), so the process ends here, without either.
[[noreturn]] void end_without_waiting(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// True as soon as `available` is, asked every quarter second with the event loop running; false
// once `bound` has passed without it.
bool wait_for_tray(const std::function<bool()>& available, std::chrono::milliseconds bound) {
    if (available()) return true;
    QEventLoop loop;
    bool found = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!available()) return;
        found = true;
        loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(std::chrono::milliseconds(250));
    deadline.start(bound);
    loop.exec();
    return found || available();
}

// The per-user data folder, made with its parents; empty when that is impossible.
QString make_data_directory() {
    const QString base = native::data_root();
    if (base.isEmpty()) return {};
    const QString directory = QDir(base).filePath(QStringLiteral("PelmoraOverlay"));
    if (!QDir().mkpath(directory)) return {};
    return directory;
}

// Normal start from the application object on, until the event loop ends. `asking` tells, also
// once the engine's way out has ended, whether a question for the route is out.
int run(const char* program, const FeedPolicy& policy, const StartOptions& options, RouteAsking& asking) {
    // The relay listens from here on; the system is asked for its route only later.
    BrowserApplication browser(program, policy.origin(),
                               options.route_query ? options.route_query : RouteQuery(system_route));
    asking = browser.route().asking();
    QApplication& app = browser.app();
    QApplication::setApplicationName(TITLE);

    // Without its folder there is no lock and no settings file, so start-up ends here.
    const QString data_directory = make_data_directory();
    if (data_directory.isEmpty()) {
        options.notify(StartNotice::NoDataDirectory, TITLE, qt_text(native::data_directory_message()));
        return 1;
    }

    // A running instance never goes stale, however long it has been up.
    QLockFile lock(QDir(data_directory).filePath(QStringLiteral("app.lock")));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        options.notify(StartNotice::AlreadyRunning, TITLE, qt_text(ALREADY_RUNNING_MESSAGE));
        return 0;
    }
    if (!wait_for_tray(options.tray_available, options.tray_wait)) {
        options.notify(StartNotice::NoTray, TITLE, qt_text(NO_TRAY_MESSAGE));
        return 1;
    }

    std::unique_ptr<QObject> controller;
    if (options.make_controller) {
        controller = options.make_controller(app, std::filesystem::path(data_directory.toStdU16String()), policy);
    }
    // Only with the tray icon and the controller up is the network asked anything: the route
    // (which may take seconds on Windows, off this thread) and what network this is.
    browser.route().begin_asking();
    QObject network_watch;
    follow_network(browser.route(), network_watch);
    const int status = QApplication::exec();
    controller.reset();
    lock.unlock();
    // What is left to end is the application object, the engine and the relay.
    if (asking.question_out()) end_without_waiting(status);
    return status;
}

}  // namespace

StartOptions default_start_options() {
    StartOptions options;
    options.platform_problem = native::platform_problem;
    options.feed_origin = std::string(FEED_ORIGIN);
    options.notify = show_notice;
    options.tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    options.make_controller = [](QApplication& app, const std::filesystem::path& directory,
                                 const FeedPolicy& policy) -> std::unique_ptr<QObject> {
        return std::make_unique<Controller>(app, SettingsStore(directory, policy, native::protection()),
                                            native::desktop());
    };
    options.route_query = system_route;
    return options;
}

void silence_diagnostics() {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // WORKAROUND(Qt WebEngine): The engine's helper processes inherit this standard error and write to it directly.
#ifdef _WIN32
    std::FILE* sink = std::freopen("NUL", "w", stderr);
#else
    std::FILE* sink = std::freopen("/dev/null", "w", stderr);
#endif
    (void)sink;
}

StartResult main(int argc, char** argv, const StartOptions& options) {
    if (std::optional<std::string> problem = options.platform_problem()) return *std::move(problem);
    if (argc > 1) return std::string(ARGUMENTS_MESSAGE);

    // The one policy of the run: the dialogs, the store and every surface judge by it.
    const FeedPolicy policy(options.feed_origin);
    silence_diagnostics();
    RouteAsking asking;
    const int status = run(argv[0], policy, options, asking);
    // A question asked while they ended.
    if (asking.question_out()) end_without_waiting(status);
    return status;
}

}  // namespace pelmora
