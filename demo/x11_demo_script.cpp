// The scripted session: a user's first start of the program on a desktop of the demo's own, and
// a picture of each stage, read from the X server's framebuffer (where the compositor has
// blended the translucent overlay over the simulator).
#include <QClipboard>
#include <QGuiApplication>
#include <QPointF>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "demo/x11_demo.h"
#include "desktop_overlay/policy/layout.h"
#include "tests/keyring/keyring_session.h"
#include "tests/support/scratch_directory.h"

namespace pelmora::demo {
namespace {

namespace fs = std::filesystem;

// The placement the user chooses in the settings dialog.
const Layout PLACEMENT(80, 50, 50);
// Screen pixels left around the settings dialog in its picture.
constexpr int MARGIN = 16;

std::string id(xcb_window_t window) { return std::to_string(window); }

std::string text(const Rect& rect) {
    std::ostringstream out;
    out << "(" << rect.x() << ", " << rect.y() << ") " << rect.width() << "x" << rect.height();
    return out.str();
}

// Right and bottom edges are compared, not sizes. (40, 40) 1280x720 with (820, 520) 600x100 gives
// right 1420 and bottom 760, so (40, 40) 1380x720.
Rect united(const Rect& a, const Rect& b) {
    const int left = std::min(a.x(), b.x()), top = std::min(a.y(), b.y());
    const int right = std::max(a.x() + a.width(), b.x() + b.width());
    const int bottom = std::max(a.y() + a.height(), b.y() + b.height());
    return Rect(left, top, right - left, bottom - top);
}

// The origin moves by the margin once and the size grows by it twice, so the middle stays: (100,
// 100) 200x50 grown by 16 is (84, 84) 232x82. The result may reach past the screen, which
// save_picture() cuts off.
Rect grown(const Rect& rect, int by) {
    return Rect(rect.x() - by, rect.y() - by, rect.width() + 2 * by, rect.height() + 2 * by);
}

// The layout editor's preview as it lies on the screen: the area of one plain colour around
// the editor's middle, and where a panel of the feed's 1920 x 1080 frame lies in it.
struct Preview {
    Rect area{0, 0, 1, 1};
    std::uint32_t background = 0;

    // Each axis is scaled by itself from the feed's frame to the screen. With the area at (200,
    // 100) 960x540, the frame's point (880, 50) lies at (640, 125).
    QPointF at(double x, double y) const {
        return {area.x() + x * area.width() / 1920.0, area.y() + y * area.height() / 1080.0};
    }
    // Whether anything but the background is drawn in the square of `size` around `point`.
    bool drawn_near(const test::Screenshot& shot, QPointF point, int size = 12) const {
        // One differing pixel is enough. Size 12 around (640, 125) covers x 634 to 645 and y 119
        // to 130. Nothing is clipped here, so the square has to lie inside the screenshot.
        for (int y = int(point.y()) - size / 2; y < int(point.y()) + size / 2; ++y) {
            for (int x = int(point.x()) - size / 2; x < int(point.x()) + size / 2; ++x) {
                if (shot.at(x, y) != background) return true;
            }
        }
        return false;
    }
};

// The preview's edges, found from a column and a row where no panel lies in the sample layout:
// a quarter across it, and half down it.
Preview find_preview(const test::Screenshot& shot, const Rect& editor) {
    Preview preview;
    const int column = editor.x() + editor.width() / 4;
    const int row = editor.y() + editor.height() / 2;
    // The colour where column and row cross is taken as the background. While the editor is still
    // drawing this may be some other patch, so the caller checks the result and measures again.
    preview.background = shot.at(column, row);
    const auto same = [&](int x, int y) { return shot.at(x, y) == preview.background; };
    // Each edge walks outward from the crossing until the colour changes or the editor ends. Left
    // and right follow the row, top and bottom the column, so a panel across either line would cut
    // the area short.
    int left = column, right = column, top = row, bottom = row;
    while (left > editor.x() && same(left - 1, row)) --left;
    while (right < editor.x() + editor.width() - 1 && same(right + 1, row)) ++right;
    while (top > editor.y() && same(column, top - 1)) --top;
    while (bottom < editor.y() + editor.height() - 1 && same(column, bottom + 1)) ++bottom;
    // Both edges belong to the area, hence the + 1: left 200 and right 1159 make a width of 960.
    preview.area = Rect(left, top, right - left + 1, bottom - top + 1);
    return preview;
}

// Plays the session as one straight sequence. After an action the script polls the screen or the
// feed server until the effect shows, and a wait that runs out throws DemoFailed, so later steps
// can build on the earlier ones.
class Script {
public:
    explicit Script(fs::path output) : output_(std::move(output)) {}

    // What the session needs is held in locals, so leaving by return or exception takes it down in
    // reverse: the program first, then its data folder, the simulator, the feed, the keyring, the
    // application and last the desktop they all use.
    void run() {
        const auto begun = std::chrono::steady_clock::now();
        fs::create_directories(output_);
        const quint16 port = *feed_port();
        // The desktop first: the demo's own application, which holds the clipboard for the
        // user, is one of its clients.
        test::X11Session x(idle);
        // Both variables are set before QGuiApplication is built, since Qt picks its platform and
        // display at that point.
        setenv("DISPLAY", x.display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        int argc = 1;
        char name[] = "pelmora_x11_demo";
        char* argv[] = {name, nullptr};
        QGuiApplication app(argc, argv);
        test::KeyringSession keyring;
        // The program seals its settings with a key from the secret store, so a keyring has to be
        // running before the first save.
        keyring.start_keyring("driver", std::string("the driver's login"));
        x.start_tray_host();
        say("Desktop: Xvfb on " + x.display() +
            " (1920x1080), openbox, xcompmgr, trayer, and GNOME Keyring on a session bus of the demo's own");
        SampleFeed feed(port);
        say("Feed: the sample feed on 127.0.0.1:" + std::to_string(port) + ", this program's feed origin");

        test::Simulator simulator(x, test::simulator_program().string(), {"--scene"});
        const xcb_window_t sim = simulator.wait_for_window();
        require(sim != 0, "the simulator's window did not come under Wine");
        x.xdotool({"windowsize", "--sync", id(sim), "1280", "720"});
        x.xdotool({"windowmove", "--sync", id(sim), "40", "40"});
        // The client area is what the overlay is placed by, so it is polled until it has the asked
        // size; the results of the two xdotool calls are not used.
        require(x.wait_until([&] {
            const std::optional<Rect> client = x.client_area(sim);
            return client && client->width() == 1280 && client->height() == 720;
        }),
                "the simulator's window did not take its size");
        say("Simulator: the Win32 stand-in under Wine, client area " + text(*x.client_area(sim)));

        test::ScopedScratch data("pelmora-demo-data");
        std::unique_ptr<test::ChildProcess> program = start_program(x.display(), data.path);
        struct End {
            test::ChildProcess& program;
            ~End() { end_program(program); }
        } end{*program};
        const pid_t pid = program->pid();
        say("Program: " + std::string(PELMORA_PROGRAM) + ", no arguments, its data in " + data.path.string());

        // First start: no settings, so the settings dialog opens by itself.
        std::optional<xcb_window_t> dialog;
        // The assignment inside the condition keeps the window that was found for the rest of the
        // script. Until titled() finds one, the && skips viewable(), so an empty optional is not
        // dereferenced.
        require(x.wait_until([&] { return (dialog = x.titled(pid, SETTINGS_TITLE)) && x.viewable(*dialog); }, 60s),
                "the settings dialog did not open at the first start");
        // The keys below go to whichever window has the focus, so typing waits until the dialog is
        // active.
        require(x.wait_until([&] { return x.active_window() == dialog; }), "the settings dialog is not active");
        require(x.wait_until([&] { return x.tray_icon_of(pid).has_value(); }, 30s),
                "the program's icon did not reach the tray host");

        // The private link pasted with the dialog's button, and a smaller overlay.
        QGuiApplication::clipboard()->setText(QString::fromStdString(feed.private_link()));
        // The number of Tabs follows the dialog's tab order, so a control added or moved there
        // changes what these keys reach. The 80 typed has to agree with PLACEMENT, from which the
        // overlay's expected place is worked out.
        require(x.xdotool({"key", "Tab", "space", "Tab"}) && x.xdotool({"type", "80"}), "xdotool failed");
        picture(x, grown(*x.client_area(x.top_level(*dialog)), MARGIN), "01-settings-first-start.png",
                "the settings dialog that the first start opens, the link pasted (never shown) and the size 80 %");

        require(x.xdotool({"key", "Tab", "Tab", "Tab", "space"}), "xdotool failed");
        // Closing is judged by the window no longer being viewable, not by its being gone: the
        // same window id is used again when "Settings…" opens the dialog later.
        require(x.wait_until([&] { return !x.viewable(*dialog); }, 10s),
                "\"Save and show in iRacing\" did not close the settings dialog");
        // Asked once, without polling: the file has to be there by the time the dialog has closed.
        require(fs::exists(data.path / "PelmoraOverlay" / "settings.dpapi"), "no settings file was saved");
        say("Saved: " + (data.path / "PelmoraOverlay" / "settings.dpapi").string() +
            ", sealed with the key in the desktop's secret store");

        // The simulator in front: the overlay over its client area.
        activate(x, sim);
        // Worked out once and compared again after each return of the overlay, which holds because
        // the simulator is not moved or resized from here on.
        const std::optional<Rect> place = expected(x, sim);
        require(x.wait_until([&] { return overlay_at(x, pid, place); }, 60s),
                "the overlay did not appear over the simulator's client area");
        // A visible overlay window does not yet show that its page is connected; an open socket at
        // the feed server does.
        require(x.wait_until([&] { return !feed.server().socket_keys().isEmpty(); }, 30s),
                "the feed page did not open its socket");
        idle(2s);  // a few updates of the session's data
        const Rect sim_frame = *x.client_area(x.top_level(sim));
        picture(
            x, sim_frame, "02-overlay-over-the-simulator.png",
            "the live feed over the simulator: client area " + text(*x.client_area(sim)) + ", overlay " + text(*place));

        // Another window active: the overlay hides.
        test::ChildProcess other({{test::find_program("xmessage"), "-geometry", "+820+520", "-title", "Another program",
                                   "  Another program's window is active: the overlay hides.  "},
                                  {{"DISPLAY", x.display()}},
                                  {}});
        // xmessage names no process on its window; its class tells it.
        std::optional<xcb_window_t> other_window;
        // The whole client list is read anew at each poll, because the window appears some time
        // after its process starts.
        require(x.wait_until([&] {
            for (const xcb_window_t window : x.client_list()) {
                if (x.class_instance(window) == "xmessage" && x.viewable(window)) other_window = window;
            }
            return other_window.has_value();
        }),
                "xmessage's window did not come");
        activate(x, *other_window);
        require(x.wait_until([&] { return !overlay_shown(x, pid); }, 5s),
                "the overlay stayed while another window was active");
        // The picture spans the simulator's frame and the other window, so that it shows both the
        // cause and the missing overlay.
        picture(x, united(sim_frame, *x.client_area(x.top_level(*other_window))),
                "03-hidden-while-another-window-is-active.png",
                "another program's window active: the overlay is hidden");
        // Ended before the simulator is activated again, so that this window is not in the later
        // pictures.
        kill(other.pid(), SIGTERM);
        other.finish(10s);
        activate(x, sim);
        require(x.wait_until([&] { return overlay_at(x, pid, place); }, 10s), "the overlay did not come back");

        // The tray icon's menu, and "Settings…" in it.
        open_tray_menu(x, pid);
        // Menu and icon are measured while the menu that open_tray_menu() waited for is still up.
        const Rect menu = *x.client_area(*menu_window(x, pid));
        const Rect icon = *x.client_area(*x.tray_icon_of(pid));
        picture(x, grown(united(menu, icon), 40), "04-tray-menu.png",
                "the orange P in the tray host (trayer), its menu opened with a right click");
        // The entry is chosen with keys because picture() has moved the pointer away from the
        // menu. The number of Downs follows the order of the menu's entries.
        require(x.xdotool({"key", "Down", "Down", "Return"}), "xdotool failed");
        require(x.wait_until([&] { return x.viewable(*dialog); }, 10s), "\"Settings…\" did not open the dialog");

        // "Edit panel layout…", the button after "Save and show in iRacing", which kept the focus.
        require(x.wait_until([&] { return x.active_window() == dialog; }), "the settings dialog is not active");
        require(x.xdotool({"key", "Tab", "space"}), "xdotool failed");
        std::optional<xcb_window_t> editor;
        require(x.wait_until([&] { return (editor = x.titled(pid, EDITOR_TITLE)) && x.viewable(*editor); }, 10s),
                "\"Edit panel layout…\" did not open the layout editor");
        // The editor's client area without the window manager's frame: the preview's edges and the
        // button clicked below are both measured from it.
        const Rect editor_area = *x.client_area(*editor);
        park_pointer(x);
        Preview preview;
        // A point on the panel's label in the feed's 1920 x 1080 frame, (880, 50), written as
        // (840, 40) plus an offset into the label.
        const QPointF coach_label = QPointF(840 + 40, 40 + 10);
        require(x.wait_until(
                    [&] {
                        const std::optional<test::Screenshot> shot = x.screenshot();
                        if (!shot) return false;
                        // Measured again at each poll while the editor loads. A width over half
                        // the editor's rules out a small patch of one colour, and something drawn
                        // at the label shows that the panels have come. The measure that passes is
                        // kept for the drag.
                        preview = find_preview(*shot, editor_area);
                        return preview.area.width() > editor_area.width() / 2 &&
                               preview.drawn_near(*shot, preview.at(coach_label.x(), coach_label.y()));
                    },
                    30s),
                "the layout editor's preview did not show its panels");

        // The coach panel dragged by its label, as a user does with the mouse.
        const QPointF from = preview.at(coach_label.x(), coach_label.y());
        // In the frame this is (460, 430), turned into screen pixels like the start, so the drag
        // fits whatever size the preview has.
        const QPointF to = preview.at(coach_label.x() - 420, coach_label.y() + 380);
        drag(x, from, to);
        // A pointer left at the target would itself count as something drawn there, and the check
        // below could pass without the panel.
        park_pointer(x);
        require(x.wait_until(
                    [&] {
                        const std::optional<test::Screenshot> shot = x.screenshot();
                        // Something at the target and plain background at the start together mean
                        // a move. The earlier preview is used on purpose: the panel now lies near
                        // x 460, close to a quarter of 1920, where find_preview() would read its
                        // column.
                        return shot && preview.drawn_near(*shot, to) && !preview.drawn_near(*shot, from);
                    },
                    10s),
                "dragging the coach panel by its label did not move it");
        picture(x, *x.client_area(x.top_level(*editor)), "05-layout-editor-panel-dragged.png",
                "the layout editor's sample preview, the coach panel dragged by its label");

        // "Save & lock", the last of the buttons along the editor's bottom edge.
        const int loads = feed.server().requests_for(QStringLiteral("/sim-overlay")).size();
        // The button is hit by position: the middle of the editor's last third, 18 pixels above
        // its bottom edge. An editor at (100, 50) 1200x800 is clicked at (1100, 832), so a change
        // to the button row has to be followed here.
        click(x, QPointF(editor_area.x() + editor_area.width() * 5.0 / 6, editor_area.y() + editor_area.height() - 18));
        require(x.wait_until([&] { return !x.viewable(*editor); }, 10s), "\"Save & lock\" did not close the editor");
        activate(x, sim);
        require(x.wait_until(
                    [&] {
                        // The place alone would not tell the new overlay from the old one, since
                        // it is the same; a further request for the page shows that it was loaded
                        // again.
                        return feed.server().requests_for(QStringLiteral("/sim-overlay")).size() > loads &&
                               overlay_at(x, pid, place);
                    },
                    30s),
                "the live overlay did not come back with the new arrangement");
        idle(2s);
        picture(x, sim_frame, "06-overlay-after-save-and-lock.png",
                "after \"Save & lock\": the live overlay loaded again, the coach panel where it was dragged");

        // "Quit overlay", the last entry of the tray menu: the program and its engine end.
        const std::vector<test::ProcessMark> processes = test::process_tree(pid);
        open_tray_menu(x, pid);
        require(x.xdotool({"key", "Up", "Return"}), "xdotool failed");
        require(ended_with_everything(*program, processes, x), "a process of the program outlived \"Quit overlay\"");
        const test::ProcessResult ended = program->finish(0s);
        require(ended.status == 0, "the program ended with status " + std::to_string(ended.status));
        // The list includes the program itself, hence the - 1: six entries are reported as five
        // engine processes.
        say("Quit overlay: the program and its " + std::to_string(processes.size() - 1) +
            " engine processes ended, status 0");
        say("Session complete in " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun).count()) +
            " s");
    }

private:
    // The pointer is parked first, then 300 ms give the compositor time to draw the screen without
    // it before the framebuffer is read.
    void picture(test::X11Session& x, const Rect& area, const std::string& name, const std::string& what) {
        park_pointer(x);
        idle(300ms);
        const std::optional<test::Screenshot> shot = x.screenshot();
        require(shot.has_value(), "the X server's framebuffer could not be read");
        save_picture(*shot, area, output_ / name);
        say("Picture " + name + ": " + what);
    }

    // The pointer is drawn into the framebuffer: out of the way, in the screen's top right corner.
    static void park_pointer(test::X11Session& x) {
        x.xdotool({"mousemove", "--sync", std::to_string(x.width() - 1), "0"});
    }

    // The active window reported by the X session decides, not xdotool's own result, because the
    // overlay steps and the keys that follow depend on it.
    static void activate(test::X11Session& x, xcb_window_t window) {
        x.xdotool({"windowactivate", "--sync", id(window)});
        require(x.wait_until([&] { return x.active_window() == window; }), "a window did not become active");
    }

    // The place comes from overlay_bounds() in the overlay's layout policy, so the script checks
    // where the window really lands, not the formula itself. Without a client area there is no
    // expected place.
    static std::optional<Rect> expected(test::X11Session& x, xcb_window_t sim) {
        const std::optional<Rect> client = x.client_area(sim);
        if (!client) return std::nullopt;
        const PixelBox box = overlay_bounds({client->x(), client->y(), client->width(), client->height()}, PLACEMENT);
        return Rect(box.x, box.y, box.width, box.height);
    }

    static bool overlay_shown(test::X11Session& x, pid_t pid) {
        const std::optional<xcb_window_t> overlay = x.titled(pid, OVERLAY_TITLE);
        return overlay && x.viewable(*overlay);
    }

    // Shown is asked first, so that titled() has a window to dereference. The place has to match
    // exactly, with no tolerance.
    static bool overlay_at(test::X11Session& x, pid_t pid, const std::optional<Rect>& place) {
        return overlay_shown(x, pid) && x.client_area(*x.titled(pid, OVERLAY_TITLE)) == place;
    }

    // The program's popup menu, while one is open.
    static std::optional<xcb_window_t> menu_window(test::X11Session& x, pid_t pid) {
        // A popup menu bypasses the window manager, which the override-redirect flag tells. The
        // overlay is ruled out by its title, and windows nested in another by the top-level test.
        for (const xcb_window_t window : x.windows_of(pid)) {
            if (x.override_redirect(window) && x.viewable(window) && x.top_level(window) == window &&
                x.title(window) != OVERLAY_TITLE) {
                return window;
            }
        }
        return std::nullopt;
    }

    static void open_tray_menu(test::X11Session& x, pid_t pid) {
        // Read at each opening, since a tray host may move its icons. The click goes to the icon's
        // middle with button 3, the right one.
        const Rect icon = *x.client_area(*x.tray_icon_of(pid));
        click(x, QPointF(icon.x() + icon.width() / 2.0, icon.y() + icon.height() / 2.0), "3");
        require(x.wait_until([&] { return menu_window(x, pid).has_value(); }, 10s), "the tray menu did not open");
    }

    static void click(test::X11Session& x, QPointF at, const std::string& button = "1") {
        require(x.xdotool(
                    {"mousemove", "--sync", std::to_string(int(at.x())), std::to_string(int(at.y())), "click", button}),
                "xdotool failed");
    }

    // Pressed, moved in steps and released, as a hand does.
    static void drag(test::X11Session& x, QPointF from, QPointF to) {
        require(x.xdotool({"mousemove", "--sync", std::to_string(int(from.x())), std::to_string(int(from.y())),
                           "mousedown", "1"}),
                "xdotool failed");
        constexpr int STEPS = 12;
        for (int step = 1; step <= STEPS; ++step) {
            // Worked out from the start each time, so rounding does not add up: step 6 is halfway
            // and step 12 lands on the target. With 30 ms after each, the drag takes at least 0.36
            // s and the editor sees a series of moves, not one jump.
            const QPointF now = from + (to - from) * step / STEPS;
            x.xdotool({"mousemove", "--sync", std::to_string(int(now.x())), std::to_string(int(now.y()))});
            idle(30ms);
        }
        require(x.xdotool({"mouseup", "1"}), "xdotool failed");
    }

    fs::path output_;
};

}  // namespace

int run_scripted(const std::filesystem::path& output) {
    // By the time the failure is caught, unwinding has ended the program and the desktop, so the
    // line below comes after the clean-up. Exceptions of other types pass on to main(), which also
    // returns 1.
    try {
        Script(output).run();
    } catch (const DemoFailed& failure) {
        say(std::string("FAILED: ") + failure.what());
        return 1;
    }
    return 0;
}

}  // namespace pelmora::demo
