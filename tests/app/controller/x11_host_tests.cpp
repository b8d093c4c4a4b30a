// The whole host (controller, dialogs, live surface) with its X11 desktop, on a real X server,
// window manager and compositor, over the simulator's stand-in run by Wine: following, a
// fullscreen simulator, clicks, the hotkey, and a desktop without a compositor.
#include <QAction>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <string>

#include "desktop_overlay/base/qt_text.h"
#include "tests/app/controller/x11_host_fixture.h"

namespace pelmora::test {
namespace {

constexpr auto text = &pelmora::qt_text;

std::string id(xcb_window_t window) { return std::to_string(window); }

// Counts the times a widget is shown.
class ShowCounter : public QObject {
public:
    int shown = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) ++shown;
        return false;
    }
};

// Qt's geometry is the server's in logical pixels; under a scale factor a side may round.
bool same_place(const Rect& widget, const Rect& server, double ratio) {
    const int slack = ratio > 1.0 ? 1 : 0;
    return std::abs(widget.x() - server.x()) <= slack && std::abs(widget.y() - server.y()) <= slack &&
           std::abs(widget.width() - server.width()) <= slack && std::abs(widget.height() - server.height()) <= slack;
}

TEST_F(X11HostTest, TheOverlayLiesOverTheSimulatorAndFollowsIt) {
    X11Session& x = x11_session();
    const Layout layout(80, 25, 75);
    save(Settings(link(), layout));
    Simulator simulator(x, simulator_program().string());
    const xcb_window_t sim = in_front(simulator);
    Controller& c = start();
    ASSERT_TRUE(shows_overlay());
    ASSERT_TRUE(wait_until([&] { return overlay_area() == expected(sim, layout); }))
        << "the overlay is not over the simulator's client area";
    EXPECT_TRUE(x.override_redirect(overlay()));
    EXPECT_EQ(x.top_level(overlay()), overlay()) << "a window manager framed it";
    EXPECT_EQ(x.input_rectangles(overlay()), 0);
    EXPECT_EQ(x.stacking().back(), overlay());
    EXPECT_EQ(x.active_window(), sim) << "the overlay was activated";
    EXPECT_NE(x.input_focus(), overlay()) << "the overlay took the keyboard focus";
    const double ratio = c.surface()->devicePixelRatioF();
    EXPECT_TRUE(wait_until([&] { return same_place(widget_area(), *overlay_area(), ratio); }))
        << "Qt's geometry is not the server's";

    // The user moves and resizes the simulator; tick by tick, the overlay follows.
    c.follow_timer()->stop();
    const Rect before = *x.client_area(sim);
    ASSERT_TRUE(x.xdotool({"windowmove", "--sync", id(sim), "260", "140"}));
    ASSERT_TRUE(x.xdotool({"windowsize", "--sync", id(sim), "1000", "640"}));
    ASSERT_TRUE(x.wait_until([&] {
        const std::optional<Rect> now = x.client_area(sim);
        return now && now->width() == 1000 && now->height() == 640 && now->x() != before.x();
    }));
    const std::optional<Rect> target = expected(sim, layout);
    int ticks = 0;
    while (ticks < 2 && overlay_area() != target) {
        c.follow();
        ++ticks;
    }
    EXPECT_EQ(overlay_area(), target) << "not on the new client area after " << ticks << " ticks";
    EXPECT_TRUE(wait_until([&] { return same_place(widget_area(), *target, ratio); }))
        << "Qt's geometry is not the server's";

    // A reload hides it until the page is healthy again; shown again, Qt still has the overlay's
    // size, so that the page is laid out for it and not for a default size.
    ShowCounter shows;
    c.surface()->installEventFilter(&shows);
    c.follow_timer()->start();
    c.reload();
    EXPECT_TRUE(wait_until([&] { return shows.shown > 0 && c.surface()->isVisible(); }, 20000))
        << "not shown again after the reload";
    settle(500);
    EXPECT_EQ(overlay_area(), target);
    EXPECT_TRUE(same_place(widget_area(), *target, ratio)) << "Qt's geometry is not the server's after a reload";
    c.follow_timer()->stop();
    c.surface()->removeEventFilter(&shows);

    // Another window in front: the next tick hides it.
    const xcb_window_t other = x.make_window(Rect(0, 0, 300, 200));
    activate(other);
    c.follow();
    EXPECT_FALSE(c.surface()->isVisible());
    x.destroy_window(other);
}

TEST_F(X11HostTest, OverAFullscreenSimulatorTheOverlayStaysOnTopAndTranslucent) {
    X11Session& x = x11_session();
    const Layout layout(60, 50, 50);
    save(Settings(link(), layout));
    Simulator simulator(x, simulator_program().string());
    const xcb_window_t sim = in_front(simulator);
    start();
    ASSERT_TRUE(shows_overlay());
    x.xdotool({"mousemove", "0", "0"});  // the pointer is drawn into the screen

    // As a game does it: the simulator covers the whole screen, and Wine asks for fullscreen.
    // WORKAROUND(Wine 10): a fullscreen request sent to the window manager for a Wine window
    // mostly comes to nothing there: the window keeps its size and no state.
    const Rect screen(0, 0, x.width(), x.height());
    const xcb_atom_t fullscreen = x.ewmh()->_NET_WM_STATE_FULLSCREEN;
    const auto is_fullscreen = [&] {
        const std::vector<std::uint32_t> state = x.property(sim, x.ewmh()->_NET_WM_STATE);
        return x.client_area(sim) == screen && std::find(state.begin(), state.end(), fullscreen) != state.end();
    };
    // The key goes where the keyboard focus is, which Wine takes a moment after the activation.
    for (int attempt = 0; attempt < 10 && !is_fullscreen(); ++attempt) {
        ASSERT_TRUE(x.xdotool({"key", "F11"}));
        x.wait_until(is_fullscreen, 3s);
    }
    ASSERT_TRUE(is_fullscreen()) << "the simulator is not fullscreen";
    const std::optional<Rect> target = expected(sim, layout);
    ASSERT_TRUE(wait_until([&] { return overlay_area() == target; }));
    EXPECT_EQ(x.stacking().back(), overlay());

    // On screen: the feed's panels drawn over the simulator, which shows through the page's
    // transparent parts (an opaque overlay, or one below the simulator, shows only one of them).
    Composition seen;
    const bool composed = wait_until(
        [&] {
            const std::optional<Screenshot> shot = x.screenshot();
            if (!shot) return false;
            seen = composition(*shot, *target);
            return seen.drawn > 0 && seen.simulator > seen.drawn;
        },
        20000);
    EXPECT_TRUE(composed) << seen.drawn << " points of the feed's panels, " << seen.simulator << " of the simulator";
}

TEST_F(X11HostTest, ClicksOnTheOverlayReachTheSimulator) {
    X11Session& x = x11_session();
    const Layout layout(80, 50, 50);
    save(Settings(link(), layout));
    Simulator simulator(x, simulator_program().string());
    const xcb_window_t sim = in_front(simulator);
    Controller& c = start();
    ASSERT_TRUE(shows_overlay());
    ASSERT_TRUE(wait_until([&] { return overlay_area() == expected(sim, layout); }));
    const Rect area = *overlay_area();
    ASSERT_EQ(simulator.clicks(), 0);

    for (const auto& [dx, dy] : {std::pair{0.1, 0.1}, std::pair{0.5, 0.5}, std::pair{0.9, 0.8}}) {
        ASSERT_TRUE(x.xdotool({"mousemove", "--sync", std::to_string(area.x() + static_cast<int>(area.width() * dx)),
                               std::to_string(area.y() + static_cast<int>(area.height() * dy)), "click", "1"}));
    }
    EXPECT_TRUE(x.wait_until([&] { return simulator.clicks() == 3; })) << "clicks: " << simulator.clicks().value_or(-1);
    EXPECT_EQ(x.active_window(), sim);
    EXPECT_NE(x.input_focus(), overlay());
    EXPECT_TRUE(c.surface()->isVisible());
}

TEST_F(X11HostTest, CtrlAltOTogglesTheOverlayWithNumLockOffAndOn) {
    X11Session& x = x11_session();
    save(Settings(link()));
    Simulator simulator(x, simulator_program().string());
    in_front(simulator);
    Controller& c = start();
    ASSERT_TRUE(c.hotkey_ok());
    EXPECT_EQ(c.toggle_action()->text(), QStringLiteral("Hide overlay  •  Ctrl+Alt+O"));
    ASSERT_TRUE(shows_overlay());
    for (const std::uint16_t locks : {std::uint16_t{0}, std::uint16_t{XCB_MOD_MASK_2}}) {
        SCOPED_TRACE(locks == 0 ? "Num Lock off" : "Num Lock on");
        ASSERT_TRUE(x.set_locks(locks));
        ASSERT_TRUE(x.xdotool({"key", "ctrl+alt+o"}));
        EXPECT_TRUE(wait_until([&] { return !c.enabled() && !c.surface()->isVisible(); }, 10000));
        ASSERT_TRUE(x.xdotool({"key", "ctrl+alt+o"}));
        EXPECT_TRUE(wait_until([&] { return c.enabled() && c.surface()->isVisible(); }, 10000));
    }
    EXPECT_TRUE(x.set_locks(0));
}

TEST_F(X11HostTest, AHotkeyHeldByAnotherClientIsTaken) {
    X11Session& x = x11_session();
    ASSERT_TRUE(x.grab_hotkey(0));
    save(Settings(link()));
    Controller& c = start();
    EXPECT_FALSE(c.hotkey_ok());
    EXPECT_EQ(message_line(), text(HOTKEY_TAKEN_MESSAGE));
    EXPECT_EQ(c.toggle_action()->text(), QStringLiteral("Hide overlay"));
    EXPECT_TRUE(x.grab_hotkey(0, false));
}

TEST_F(X11HostTest, TheHotkeyIsReleasedAtQuit) {
    X11Session& x = x11_session();
    Controller& c = start();
    ASSERT_TRUE(c.hotkey_ok());
    EXPECT_FALSE(x.grab_hotkey(0));
    c.cleanup();
    EXPECT_TRUE(x.grab_hotkey(0));
    EXPECT_TRUE(x.grab_hotkey(0, false));
}

TEST_F(X11HostTest, WithoutACompositorTheOverlayNeverShowsAndTheDialogSaysWhy) {
    X11Session& x = x11_session();
    save(Settings(link()));
    Simulator simulator(x, simulator_program().string());
    in_front(simulator);
    x.stop_compositor();
    struct Restart {
        ~Restart() { x11_session().start_compositor(); }
    } restart;

    Controller& c = start();
    ShowCounter shows;
    c.surface()->installEventFilter(&shows);
    // The feed is healthy and the simulator in front: the compositor is all that is missing.
    ASSERT_TRUE(wait_until([&] { return c.surface()->healthy(); }, 30000));
    settle(1500);
    EXPECT_EQ(shows.shown, 0);
    EXPECT_FALSE(c.surface()->isVisible());
    EXPECT_EQ(message_line(), text(NO_COMPOSITOR_MESSAGE));

    x.start_compositor();
    EXPECT_TRUE(shows_overlay());
    EXPECT_EQ(message_line(), c.surface()->last_state());
}

}  // namespace
}  // namespace pelmora::test
