// The program on the user's own X11 desktop (or XWayland), with the user's bus and secret store:
// the demo brings the sample feed, the simulator's stand-in under Wine and a data folder of its
// own, then leaves the rest to the user until the program is quit.
#include <gio/gio.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "demo/x11_demo.h"
#include "tests/support/scratch_directory.h"

namespace pelmora::demo {
namespace {

namespace fs = std::filesystem;

// Whether `name` has an owner on the session bus, or is one the bus can start.
bool on_session_bus(GDBusConnection* bus, const char* name) {
    // The first question finds a service that already runs, the second one that the bus would
    // start on demand. Either is enough, so the second is asked when the first says no or fails.
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
        const bool owner = std::string(method) == "NameHasOwner";
        // GLib checks the reply against the given type, so the unpacking below can rely on its
        // shape. An error, another shape or no reply within 5 s gives null. The call takes over
        // the floating reference from g_variant_new, so the arguments need no unref.
        GVariant* answer = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            owner ? g_variant_new("(s)", name) : nullptr, owner ? G_VARIANT_TYPE("(b)") : G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (answer == nullptr) continue;
        bool found = false;
        if (owner) {
            gboolean has = FALSE;
            g_variant_get(answer, "(b)", &has);
            found = has != FALSE;
        } else {
            GVariantIter* names = nullptr;
            // The "&s" format lends a pointer into the reply instead of copying, so names are
            // compared before the reply is released. The iterator from "as" is a separate
            // allocation and is freed on its own.
            const char* listed = nullptr;
            g_variant_get(answer, "(as)", &names);
            while (!found && g_variant_iter_next(names, "&s", &listed)) found = std::string(listed) == name;
            g_variant_iter_free(names);
        }
        g_variant_unref(answer);
        if (found) return true;
    }
    return false;
}

// What the user's desktop lacks for the demo, each with what to do about it; the X11 desktop
// when it can be used.
std::vector<std::string> missing(std::unique_ptr<test::X11Session>& desktop) {
    // Everything lacking is gathered, so that the user can put it right in one go. The display
    // comes before the compositor and the tray because both are asked through it; when it cannot
    // be opened they are skipped, not reported as well.
    std::vector<std::string> lacking;
    if (geteuid() == 0) {
        lacking.push_back(
            "You are root: the browser engine's sandbox refuses to run as root, and Wine a prefix that "
            "another user owns. Run scripts/demo --interactive as your own user.");
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        lacking.push_back(
            "No X display: DISPLAY is not set. Run it in your X11 session, or in a Wayland session "
            "with XWayland, where DISPLAY names it.");
    } else {
        try {
            desktop = std::make_unique<test::X11Session>(display, idle);
        } catch (const std::exception&) {
            lacking.push_back(std::string("The X display ") + display + " cannot be opened.");
        }
    }
    if (desktop && !desktop->compositor_running()) {
        lacking.push_back(
            "No compositor on the X display: the translucent overlay would never be shown. Turn on "
            "your desktop's compositing, or start one such as picom or xcompmgr.");
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Either kind of tray will do: a host on the X display or a StatusNotifierWatcher on the
    // session bus. Without a bus, the X one alone decides.
    if (desktop && !desktop->tray_host_running() &&
        (bus == nullptr || !on_session_bus(bus, "org.kde.StatusNotifierWatcher"))) {
        lacking.push_back(
            "No system tray: the program keeps its controls in one. Start your panel's notification "
            "area, or a tray host such as trayer.");
    }
    if (bus == nullptr) {
        lacking.push_back(
            "No session bus (DBUS_SESSION_BUS_ADDRESS): the settings' key is kept in the desktop's "
            "secret store, reached over it.");
    } else if (!on_session_bus(bus, "org.freedesktop.secrets")) {
        lacking.push_back(
            "No secret store on the session bus (org.freedesktop.secrets): start GNOME Keyring, or "
            "KWallet with its Secret Service.");
    }
    // g_bus_get_sync returns a counted reference to a connection shared within the process, so it
    // is given back here on each path that got one.
    if (bus != nullptr) g_object_unref(bus);
    if (test::find_program("wine").empty()) {
        lacking.push_back(
            "No Wine on PATH: the simulator's stand-in is a Windows program. Install Wine (Debian's "
            "package wine).");
    }
    return lacking;
}

}  // namespace

int run_interactive() {
    std::unique_ptr<test::X11Session> x;
    // missing() also opens the display into x. A display that did not open adds an entry to the
    // list, so after an empty list x can be dereferenced.
    const std::vector<std::string> lacking = missing(x);
    if (!lacking.empty()) {
        say("scripts/demo --interactive cannot run on this desktop:");
        for (const std::string& line : lacking) say("  - " + line);
        return 1;
    }
    // Qt reads this when the application object is built, so it comes first. In a Wayland session
    // with XWayland it keeps the demo's clipboard on the X display.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // QGuiApplication keeps a reference to argc and uses argv later, so both are locals that
    // outlive it.
    int argc = 1;
    char name[] = "pelmora_x11_demo";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    try {
        SampleFeed feed(*feed_port());
        say("Feed: the sample feed on 127.0.0.1:" + std::to_string(*feed_port()));
        say("Simulator: the Win32 stand-in under Wine, in a Wine prefix of the demo's own (made now, about 20 s)");
        test::Simulator simulator(*x, test::simulator_program().string(), {"--scene", "--stay"});
        require(simulator.wait_for_window() != 0, "the simulator's window did not come under Wine");

        test::ScopedScratch data("pelmora-demo-data");
        std::unique_ptr<test::ChildProcess> program = start_program(x->display(), data.path);
        // Ends the program on every way out of this block, exceptions included. It is declared
        // after the program, its data folder, the simulator and the feed, so it is destroyed
        // before them and they last as long as the program does.
        struct End {
            test::ChildProcess& program;
            ~End() { end_program(program); }
        } end{*program};
        // Under X11 the owner of the clipboard hands over the text when another program pastes, so
        // this process has to stay alive and keep running its events.
        QGuiApplication::clipboard()->setText(QString::fromStdString(feed.private_link()));
        say("Program: " + std::string(PELMORA_PROGRAM) + ", as a user starts it.");
        say("Its data folder is the demo's own, " + data.path.string() +
            " (XDG_DATA_HOME): your own settings of the program are not touched. The settings' key is the one in "
            "your default keyring (\"Pelmora Overlay settings key\"), made at the first save if there is none.");
        say("The settings dialog opens by itself. The demo's private link is on the clipboard: choose \"Paste "
            "private link\", then \"Save and show in iRacing\", and click the simulator's window. The tray icon's "
            "menu holds Settings…, and Ctrl+Alt+O hides or shows the overlay. \"Quit overlay\" in the tray menu, "
            "or Ctrl+C here, ends the demo.");
        const pid_t pid = program->pid();
        // The program counts as gone when its tree is empty or its first entry, the program
        // itself, no longer runs. Engine processes that last a little longer do not hold up the
        // end.
        x->wait_until(
            [&] {
                const std::vector<test::ProcessMark> processes = test::process_tree(pid);
                return processes.empty() || !test::still_running(processes.front());
            },
            std::chrono::hours(24));
        const test::ProcessResult ended = program->finish(0s);
        say("The program ended with status " + std::to_string(ended.status) + ".");
        if (ended.status != 0 && !ended.err.empty()) say("It said: " + ended.err);
        const int status = ended.status;
        return status == 0 ? 0 : 1;
    } catch (const DemoFailed& failure) {
        // Ctrl+C is the user's way to end it; anything else went wrong.
        say(std::string(stopped() ? "Ended: " : "FAILED: ") + failure.what());
        // A stop by signal and a real failure both arrive as DemoFailed, so the flag, not the
        // exception, decides the exit status: 0 for the first, 1 for the second.
        return stopped() ? 0 : 1;
    }
}

}  // namespace pelmora::demo
