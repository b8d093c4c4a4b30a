// The whole host at work on a machine without Windows: the product's own start-up, controller,
// settings store, dialogs, live surface and browser engine, against the local sample feed,
// over a stand-in simulator window on a stand-in Windows desktop. A development tool only.
//
//   pelmora_demo --output DIR [--picture-width N]   a scripted session that writes pictures
//   pelmora_demo --interactive                      leaves the windows up for a person
#include <QApplication>
#include <QClipboard>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QMenu>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "demo/host.h"
#include "demo/session.h"
#include "desktop_overlay/app/controller.h"
#include "desktop_overlay/app/startup.h"
#include "desktop_overlay/failures.h"

using namespace pelmora;

namespace {

struct Arguments {
    bool interactive = false;
    QString output;
    int picture_width = 0;
};

// The demo's own arguments; the product's start-up sees none.
Arguments parse(int argc, char** argv) {
    QCoreApplication parsing(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Pelmora Overlay over a stand-in simulator"));
    parser.addHelpOption();
    const QCommandLineOption interactive(QStringLiteral("interactive"),
                                         QStringLiteral("Leave the windows up for a person to use."));
    const QCommandLineOption output(QStringLiteral("output"), QStringLiteral("Folder for the session's pictures."),
                                    QStringLiteral("dir"));
    const QCommandLineOption width(QStringLiteral("picture-width"),
                                   QStringLiteral("Scale pictures down to this width (0 keeps them whole)."),
                                   QStringLiteral("pixels"), QStringLiteral("0"));
    parser.addOptions({interactive, output, width});
    parser.process(parsing);
    Arguments arguments;
    arguments.interactive = parser.isSet(interactive);
    arguments.output = parser.value(output);
    arguments.picture_width = parser.value(width).toInt();
    if (!arguments.interactive && arguments.output.isEmpty()) {
        std::fprintf(stderr, "pelmora_demo: give --output DIR for the scripted session, or --interactive\n");
        std::exit(2);
    }
    return arguments;
}

// What a person at an X11 desktop without a tray needs: the tray menu on the simulator's
// right-click, and Ctrl+Alt+O delivered as the hotkey message Windows would post.
class InteractiveSession : public QObject {
public:
    InteractiveSession(std::unique_ptr<demo::DemoHost> host, QApplication& app) : host_(std::move(host)) {
        Controller& controller = host_->start(app);
        host_->start_sample_data();
        QApplication::clipboard()->setText(QString::fromStdString(host_->private_link()));
        auto* hotkey = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+O")), &host_->simulator());
        hotkey->setContext(Qt::ApplicationShortcut);
        QObject::connect(hotkey, &QShortcut::activated, [] { demo::press_hotkey(); });
        host_->simulator().setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(
            &host_->simulator(), &QWidget::customContextMenuRequested, &controller,
            [&controller, this](const QPoint& at) { controller.menu()->popup(host_->simulator().mapToGlobal(at)); });
        std::printf(
            "The private link of the local feed is on the clipboard: choose \"Paste private link\",\n"
            "then \"Save and show in iRacing\", and click the simulator window.\n"
            "Right-click the simulator for the tray menu; Ctrl+Alt+O toggles the overlay.\n");
        std::fflush(stdout);
    }

private:
    std::unique_ptr<demo::DemoHost> host_;
};

}  // namespace

int main(int argc, char** argv) {
    const Arguments arguments = parse(argc, argv);

    // Normal start keeps its data in the user's data folder: give it a throw-away one.
    QTemporaryDir local_app_data(QDir::tempPath() + QStringLiteral("/pelmora-demo-XXXXXX"));
    if (!local_app_data.isValid()) {
        std::fprintf(stderr, "pelmora_demo: cannot make a temporary folder\n");
        return 1;
    }
    qputenv("XDG_DATA_HOME", QFile::encodeName(local_app_data.path()));

    // The local feed's port is chosen now: the engine is closed to its origin when it starts,
    // before the feed server can listen.
    const quint16 port = test::free_loopback_port();
    if (port == 0) {
        std::fprintf(stderr, "pelmora_demo: no free loopback port for the local feed\n");
        return 1;
    }

    StartOptions options = default_start_options();
    options.platform_problem = [] { return std::optional<std::string>(); };  // the Windows stand-in takes Win32's place
    options.feed_origin = test::loopback_origin(port);
    options.tray_available = [] { return true; };
    options.notify = [](StartNotice, const QString&, const QString& text) { std::printf("%s\n", qPrintable(text)); };
    options.make_controller = [&arguments, port](QApplication& app, const std::filesystem::path& data,
                                                 const FeedPolicy& policy) -> std::unique_ptr<QObject> {
        auto host = std::make_unique<demo::DemoHost>(data, port);
        if (host->policy().origin() != policy.origin()) throw SystemError("The local feed is not on the feed origin.");
        if (arguments.interactive) {
            QObject::connect(&host->simulator(), &demo::SimulatorWindow::closed, &app, &QApplication::quit);
            return std::make_unique<InteractiveSession>(std::move(host), app);
        }
        return std::make_unique<demo::ScriptedSession>(std::move(host), app, arguments.output, arguments.picture_width);
    };

    char* program[] = {argv[0], nullptr};
    int program_argc = 1;
    try {
        const StartResult result = pelmora::main(program_argc, program, options);
        if (const auto* message = std::get_if<std::string>(&result)) {
            std::printf("%s\n", message->c_str());
            return 1;
        }
        return std::get<int>(result);
    } catch (const std::exception& failure) {
        std::printf("pelmora_demo: %s\n", failure.what());
        return 1;
    }
}
