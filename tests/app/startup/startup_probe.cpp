// Normal start with the platform answer "Windows" and observable seams, so that tests can run
// every step after the platform check here, in real processes. Controlled by environment:
//   PROBE_TRAY        "1" when a tray is available
//   PROBE_CONTROLLER  "quit": quit at once; "hold": quit when the file PROBE_RELEASE exists
// It prints one line per notice, and "CONTROLLER" lines describing what the controller saw.
#include <QApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "desktop_overlay/app/startup.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    pelmora::StartOptions options = pelmora::default_start_options();
    options.on_windows = true;
    options.notify = [](pelmora::StartNotice notice, const QString& title, const QString& text) {
        std::cout << "NOTICE " << notice_name(notice) << " | " << title.toStdString() << " | " << text.toStdString()
                  << std::endl;
    };
    options.tray_available = [] {
        const char* tray = std::getenv("PROBE_TRAY");
        return tray != nullptr && std::string(tray) == "1";
    };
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
        auto controller = std::make_unique<QObject>();
        const std::string mode = std::getenv("PROBE_CONTROLLER") ? std::getenv("PROBE_CONTROLLER") : "quit";
        if (mode == "hold") {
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

    const pelmora::StartResult result = pelmora::main(argc, argv, options);
    if (const auto* message = std::get_if<std::string>(&result)) {
        std::cerr << *message << '\n';
        return 1;
    }
    return std::get<int>(result);
}
