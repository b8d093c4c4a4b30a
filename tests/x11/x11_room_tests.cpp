// The X11 room on a real X server (Xvfb), window manager (openbox) and compositor (xcompmgr),
// with the simulator's Win32 stand-in run by Wine. The room works on a connection of the
// program's own, as it does on Qt's; the test watches and acts on another, and xdotool acts
// as the user.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/x11/compositor.h"
#include "desktop_overlay/x11/detection.h"
#include "desktop_overlay/x11/hotkey.h"
#include "desktop_overlay/x11/placement.h"
#include "tests/support/x11/x11_session.h"

namespace pelmora::test {
namespace {

// Shared by the tests of the binary: SetUp fills it before the first test and TearDown empties it
// after the last. What a test changes on this desktop (locks, grabs, a stopped compositor) would
// still be there for the next one, so the tests put it back.
std::unique_ptr<X11Session> shared_session;

// One desktop and one Wine prefix for the whole binary.
class SessionEnvironment : public ::testing::Environment {
public:
    void SetUp() override { shared_session = std::make_unique<X11Session>(); }
    void TearDown() override { shared_session.reset(); }
};
// Registered while the program's statics are initialised, before the tests run. GoogleTest takes
// ownership of the environment and deletes it, so nothing here does. The variable exists for its
// initialiser alone.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

// Dereferences without a check. RoomTest::SetUp asserts the session first, and a fatal failure
// there keeps the test body from running.
X11Session& desktop() { return *shared_session; }

std::string id(xcb_window_t window) { return std::to_string(window); }

// Turns a throw into text, so that one EXPECT_EQ checks both that the operation failed and with
// which message. An operation that does not throw gives "no failure", which matches none of the
// expected messages.
std::string failure(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// The program's side: a connection of its own with the room on it. Its helpers are public for
// the table of cases.
class RoomTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(shared_session) << "the X11 desktop did not start";
        int screen = 0;
        connection = xcb_connect(desktop().display().c_str(), &screen);
        // xcb_connect returns a connection object even when it could not connect, so the error
        // state is what tells, not a null pointer.
        ASSERT_EQ(xcb_connection_has_error(connection), 0);
        display = std::make_unique<x11::Display>(connection, screen);
    }
    void TearDown() override {
        // The windows in `made` belong to the test's connection, which outlives the test, so they
        // are destroyed by hand. Those made on the program's connection go when the server sees it
        // close. The display works on that connection and is reset before the disconnect.
        for (const xcb_window_t window : made) desktop().destroy_window(window);
        display.reset();
        if (connection != nullptr) xcb_disconnect(connection);
    }

    // The simulator's main window once it is the active one.
    xcb_window_t in_front(Simulator& simulator) {
        const xcb_window_t window = simulator.wait_for_window();
        // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. With
        // no window the test goes on with 0 and is already marked as failed.
        EXPECT_NE(window, 0U) << "the simulator's window did not come";
        activate(window);
        return window;
    }
    void activate(xcb_window_t window) { EXPECT_TRUE(desktop().activate(window)); }
    // A window of the test's, another client than the simulator, managed and in front.
    xcb_window_t other_window(const std::string& class_name = {}) {
        const xcb_window_t window = desktop().make_window(Rect(300, 200, 400, 300), class_name);
        // Noted before the wait, so that TearDown destroys the window even if it never becomes
        // viewable.
        made.push_back(window);
        // The server and the window manager map it in their own time. Activation is asked for once
        // the window can be seen.
        EXPECT_TRUE(desktop().wait_until([&] { return desktop().viewable(window); }));
        activate(window);
        return window;
    }

    xcb_connection_t* connection = nullptr;
    std::unique_ptr<x11::Display> display;
    std::vector<xcb_window_t> made;
};

// ---- Detection -----------------------------------------------------------------------------

using Detection = RoomTest;

TEST_F(Detection, TheSimulatorInFrontIsFoundWithItsClientArea) {
    Simulator simulator(desktop(), simulator_program().string());
    const xcb_window_t window = in_front(simulator);
    x11::SimulatorFinder finder(*display);
    const std::optional<Target> found = finder.foreground_simulator();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->handle, window);
    EXPECT_EQ(found->rect, desktop().client_area(window));

    // Moved and resized by the user: the next look has the new area.
    const Rect before = found->rect;
    ASSERT_TRUE(desktop().xdotool({"windowmove", "--sync", id(window), "40", "60"}));
    ASSERT_TRUE(desktop().xdotool({"windowsize", "--sync", id(window), "640", "400"}));
    // The move and the resize are separate steps, so the wait ends when the new size and a changed
    // x are both there. The same finder then looks again, which shows that it does not answer with
    // the area from its first look.
    ASSERT_TRUE(desktop().wait_until([&] {
        const auto area = desktop().client_area(window);
        return area && area->width() == 640 && area->height() == 400 && area->x() != before.x();
    }));
    const std::optional<Target> moved = finder.foreground_simulator();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->rect, desktop().client_area(window));
}

TEST_F(Detection, AWindowsPathInCapitalsNamesTheSimulatorToo) {
    // Wine keeps the path it was given as the first argument, backslashes included.
    std::string path = "Z:" + (simulator_program().parent_path() / "IRACINGSIM64DX11.EXE").string();
    // Z: is Wine's drive for the Unix root, so a program in /opt/sim is started as
    // Z:\opt\sim\IRACINGSIM64DX11.EXE. The finder has to take the name after the last backslash
    // and compare it without regard to case.
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    Simulator simulator(desktop(), path);
    const xcb_window_t window = in_front(simulator);
    const std::optional<Target> found = x11::SimulatorFinder(*display).foreground_simulator();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->handle, window);
}

// A change to the simulator in front after which it no longer counts.
struct NoneCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and made of
    // letters, digits and underscores.
    const char* name;
    // Gets the fixture so that it can make windows and leave them to `made`. An ASSERT inside it
    // ends the change and not the test, which fails but still runs its last check.
    std::function<void(RoomTest&, xcb_window_t)> change;
};

// GoogleTest finds this by the argument's type when it prints a parameter. Without it, a failing
// case would show the raw bytes of the struct.
void PrintTo(const NoneCase& c, std::ostream* out) { *out << c.name; }

class DetectionNone : public RoomTest, public ::testing::WithParamInterface<NoneCase> {};

TEST_P(DetectionNone, GivesNone) {
    Simulator simulator(desktop(), simulator_program().string());
    const xcb_window_t window = in_front(simulator);
    GetParam().change(*this, window);
    // A finder made after the change has no earlier look to draw on, so the answer rests on the
    // window's state now.
    EXPECT_FALSE(x11::SimulatorFinder(*display).foreground_simulator().has_value());
}

// A window manager that kept naming the window active: the root says so, as the test writes it.
void name_active(xcb_window_t window) {
    // Minimising or unmapping normally makes the window manager name another window, and the case
    // would then give none for the same reason as AnotherWindowActive. Writing the property back
    // leaves the window's own state as the reason.
    desktop().set_property(desktop().root(), desktop().ewmh()->_NET_ACTIVE_WINDOW, XCB_ATOM_WINDOW, {window});
    ASSERT_TRUE(desktop().wait_until([&] { return desktop().active_window() == window; }));
}

const NoneCase NONE_CASES[] = {
    {"AnotherWindowActive", [](RoomTest& test, xcb_window_t) { test.other_window(); }},
    {"Minimised",
     [](RoomTest&, xcb_window_t window) {
         // Minimised first and named active afterwards: the other way round, the window manager's
         // own update would overwrite the name.
         ASSERT_TRUE(desktop().xdotool({"windowminimize", "--sync", id(window)}));
         name_active(window);
     }},
    {"Unmapped",
     [](RoomTest&, xcb_window_t window) {
         ASSERT_TRUE(desktop().xdotool({"windowunmap", "--sync", id(window)}));
         name_active(window);
     }},
    {"HiddenWhileMapped",
     [](RoomTest&, xcb_window_t window) {
         // The window stays mapped and active, so the hidden state is the one thing that can rule
         // it out.
         desktop().set_property(window, desktop().ewmh()->_NET_WM_STATE, XCB_ATOM_ATOM,
                                {desktop().ewmh()->_NET_WM_STATE_HIDDEN});
     }},
    {"IconicWhileMapped",
     [](RoomTest&, xcb_window_t window) {
         const xcb_atom_t wm_state = desktop().atom("WM_STATE");
         // WM_STATE is a pair, the state and the icon window, and its type is the atom of the same
         // name. 3 is IconicState in the ICCCM; XCB_NONE says there is no icon window.
         desktop().set_property(window, wm_state, wm_state, {3, XCB_NONE});
     }},
    {"TransientForAnotherWindow",
     [](RoomTest& test, xcb_window_t window) {
         const xcb_window_t owner = desktop().make_window(Rect(0, 0, 50, 50));
         test.made.push_back(owner);
         desktop().set_property(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, {owner});
     }},
    {"OfTheDialogType",
     [](RoomTest&, xcb_window_t window) {
         desktop().set_property(window, desktop().ewmh()->_NET_WM_WINDOW_TYPE, XCB_ATOM_ATOM,
                                {desktop().ewmh()->_NET_WM_WINDOW_TYPE_DIALOG});
     }},
    {"AnotherClass", [](RoomTest&, xcb_window_t window) { desktop().set_class(window, "othersim64dx11.exe"); }},
    {"TheInputMethodWindowNamedActive",
     [](RoomTest&, xcb_window_t window) {
         // The same process's unmapped 1x1 window of the same class ("Default IME").
         const std::vector<std::uint32_t> pid = desktop().property(window, desktop().ewmh()->_NET_WM_PID);
         // pid[0] is read in the loop below, so an empty property has to end the case here.
         ASSERT_FALSE(pid.empty());
         xcb_window_t ime = XCB_NONE;
         for (const xcb_window_t candidate : desktop().stacking()) {
             const std::vector<std::uint32_t> owner = desktop().property(candidate, desktop().ewmh()->_NET_WM_PID);
             // The candidate must share the process and the class with the main window and differ
             // in being unmapped. A finder that looked at process and class alone would accept it.
             // If several match, the topmost is taken, as the stacking list runs from bottom to
             // top.
             if (candidate != window && !owner.empty() && owner[0] == pid[0] &&
                 desktop().class_instance(candidate) == x11::SIMULATOR_WINDOW_CLASS && !desktop().viewable(candidate)) {
                 ime = candidate;
             }
         }
         ASSERT_NE(ime, XCB_NONE) << "no input method window";
         name_active(ime);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, DetectionNone, ::testing::ValuesIn(NONE_CASES),
                         [](const ::testing::TestParamInfo<NoneCase>& info) { return info.param.name; });

TEST_F(Detection, ASimulatorClassWindowOfAnotherExecutableIsNone) {
    Simulator other(desktop(), other_program().string());
    const xcb_window_t window = in_front(other);
    EXPECT_EQ(desktop().class_instance(window), "othersim64dx11.exe");
    x11::SimulatorFinder finder(*display);
    EXPECT_FALSE(finder.foreground_simulator().has_value());

    // Not even when its class claims the simulator's: its process is not the simulator.
    desktop().set_class(window, "iracingsim64dx11.exe");
    // A new finder, because the first has already looked at this window under its old class. Class
    // and active state now fit, which leaves the executable as the reason for none.
    EXPECT_FALSE(x11::SimulatorFinder(*display).foreground_simulator().has_value());
}

TEST_F(Detection, AWindowThatOnlyClaimsTheClassIsNone) {
    // The window is made by the test's own process, so it has the right class and the wrong
    // program behind it.
    const xcb_window_t impostor = other_window("iracingsim64dx11.exe");
    ASSERT_EQ(desktop().class_instance(impostor), "iracingsim64dx11.exe");
    EXPECT_FALSE(x11::SimulatorFinder(*display).foreground_simulator().has_value());
}

TEST_F(Detection, ADialogOfTheSimulatorIsNone) {
    Simulator simulator(desktop(), simulator_program().string(), {"--dialog"});
    const xcb_window_t window = simulator.wait_for_window();
    ASSERT_NE(window, 0U);
    // The message box takes the focus: transient for the main window, of the dialog type.
    std::optional<xcb_window_t> dialog;
    // The lambda writes to `dialog` on every try, so after the wait it holds the window that met
    // both conditions: active and transient for the main window.
    ASSERT_TRUE(desktop().wait_until([&] {
        dialog = desktop().active_window();
        return dialog && *dialog != window &&
               desktop().property(*dialog, XCB_ATOM_WM_TRANSIENT_FOR) == std::vector<std::uint32_t>{window};
    }));
    EXPECT_EQ(desktop().class_instance(*dialog), "iracingsim64dx11.exe");
    x11::SimulatorFinder finder(*display);
    EXPECT_FALSE(finder.foreground_simulator().has_value());

    // The dialog answered, the main window is in front again and counts.
    ASSERT_TRUE(desktop().xdotool({"key", "Return"}));
    // xdotool's key goes to the window with the focus, which is the dialog. The main window is
    // active again once the window manager has handled the closing, hence the wait. The finder
    // that refused the dialog must still accept its owner.
    ASSERT_TRUE(desktop().wait_until([&] { return desktop().active_window() == window; }));
    const std::optional<Target> found = finder.foreground_simulator();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->handle, window);
}

TEST_F(Detection, KeepsTheMarksOfABoundedNumberOfWindows) {
    x11::SimulatorFinder finder(*display);
    // The 40 windows stay in `made` and exist until TearDown, so the finder cannot get below its
    // bound by dropping windows that are gone. The lower bound of 1 shows that it does keep marks;
    // keeping none would pass the upper bound too.
    for (int i = 0; i < 40; ++i) {
        other_window();
        EXPECT_FALSE(finder.foreground_simulator().has_value());
    }
    EXPECT_GE(finder.known_windows(), 1U);
    EXPECT_LE(finder.known_windows(), 32U);
}

// ---- Placement -----------------------------------------------------------------------------

class Placement : public RoomTest {
protected:
    // A top-level window of the program's, not mapped yet, as Qt makes the overlay's.
    xcb_window_t own_window() {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        const xcb_window_t window = xcb_generate_id(connection);
        // The values must follow the order of the mask's bits: back pixel before event mask.
        // Button presses are selected so that a click landing on the overlay would show up on this
        // connection, where ClicksGoThroughToTheSimulator counts them.
        const std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          values);
        xcb_flush(connection);
        return window;
    }
    void map(xcb_window_t window) {
        xcb_map_window(connection, window);
        xcb_flush(connection);
        // The test watches on another connection, and the server gives no order between two
        // clients' requests, so it polls until the map has taken effect.
        ASSERT_TRUE(desktop().wait_until([&] { return desktop().viewable(window); }));
    }
    // Configure notifications of the window that the test's connection has seen since the last call.
    int configures_seen(xcb_window_t window) {
        // A round trip: the reply comes after the events the server had already sent on this
        // connection, so they are in the queue when the polling starts. The reply's content is of
        // no interest.
        free(xcb_get_input_focus_reply(desktop().connection(), xcb_get_input_focus(desktop().connection()), nullptr));
        int seen = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(desktop().connection())) {
            // The top bit marks events made by SendEvent; it is masked off so that those count as
            // well.
            if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY &&
                reinterpret_cast<xcb_configure_notify_event_t*>(event)->window == window) {
                ++seen;
            }
            free(event);
        }
        return seen;
    }
};

TEST_F(Placement, PlacedBeforeItMapsTheWindowIsUnmanagedClickThroughAndOnTop) {
    const xcb_window_t overlay = own_window();
    const Rect rect(-40, 120, 640, 360);  // partly left of the screen
    // The order matters: the server looks at override-redirect when a window is mapped. Set
    // afterwards, it would come too late to keep the window manager from framing the window.
    x11::place_overlay(*display, overlay, rect);
    map(overlay);

    EXPECT_TRUE(desktop().override_redirect(overlay));
    EXPECT_EQ(desktop().top_level(overlay), overlay) << "a window manager framed it";
    EXPECT_EQ(desktop().client_area(overlay), rect);
    EXPECT_EQ(desktop().input_rectangles(overlay), 0);
    EXPECT_EQ(desktop().stacking().back(), overlay);

    // Something comes above it (another program's menu, say): the next placement raises it again.
    made.push_back(desktop().make_window(Rect(0, 0, 200, 200), {}, /*unmanaged=*/true));
    // Makes sure the other window really is on top. Otherwise the check after the second placement
    // would pass without anything having been raised.
    ASSERT_NE(desktop().stacking().back(), overlay);
    x11::place_overlay(*display, overlay, rect);
    EXPECT_EQ(desktop().stacking().back(), overlay);
    EXPECT_EQ(desktop().client_area(overlay), rect);
}

TEST_F(Placement, ChangesTheWindowOnlyWhereItDiffers) {
    const xcb_window_t overlay = own_window();
    x11::place_overlay(*display, overlay, Rect(10, 10, 200, 100));
    map(overlay);
    const std::uint32_t watch = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Event masks are kept per client, so watching from the test's connection leaves the program's
    // own mask on the window as it was.
    xcb_change_window_attributes(desktop().connection(), overlay, XCB_CW_EVENT_MASK, &watch);
    // Throws away what came before the count starts.
    configures_seen(overlay);

    // Every follow tick places it; while nothing changed, the server hears of nothing to do.
    for (int i = 0; i < 5; ++i) x11::place_overlay(*display, overlay, Rect(10, 10, 200, 100));
    EXPECT_EQ(configures_seen(overlay), 0);
    x11::place_overlay(*display, overlay, Rect(30, 10, 200, 100));
    // A move by 20 pixels must be one configure request, not one for the position and others for
    // size or stacking.
    EXPECT_EQ(configures_seen(overlay), 1);
    EXPECT_EQ(desktop().client_area(overlay), Rect(30, 10, 200, 100));
}

TEST_F(Placement, ClicksGoThroughToTheSimulator) {
    Simulator simulator(desktop(), simulator_program().string());
    const xcb_window_t window = in_front(simulator);
    const std::optional<Rect> client = desktop().client_area(window);
    ASSERT_TRUE(client.has_value());
    const xcb_window_t overlay = own_window();
    // With the client area at (100, 80), the overlay covers x 150 to 449 and y 130 to 329. The
    // click below lands at (300, 230), inside both the overlay and the simulator.
    const Rect over(client->x() + 50, client->y() + 50, 300, 200);
    x11::place_overlay(*display, overlay, over);
    map(overlay);
    // If the overlay were not on top, the click would reach the simulator anyway and prove
    // nothing.
    ASSERT_EQ(desktop().stacking().back(), overlay);

    ASSERT_EQ(simulator.clicks(), 0);
    ASSERT_TRUE(desktop().xdotool(
        {"mousemove", "--sync", std::to_string(over.x() + 150), std::to_string(over.y() + 100), "click", "1"}));
    EXPECT_TRUE(desktop().wait_until([&] { return simulator.clicks() == 1; })) << "clicks: " << *simulator.clicks();
    EXPECT_EQ(desktop().active_window(), window);
    int presses = 0;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        presses += (event->response_type & 0x7f) == XCB_BUTTON_PRESS ? 1 : 0;
        free(event);
    }
    EXPECT_EQ(presses, 0) << "the overlay took the click";
}

TEST_F(Placement, RefusesWindowsThatAreNotItsOwnTopLevelOnesAndCoordinatesBeyondX11) {
    const xcb_window_t overlay = own_window();
    const xcb_window_t child = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, child, overlay, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_window_t others = desktop().make_window(Rect(0, 0, 20, 20));
    made.push_back(others);
    const Rect rect(0, 0, 100, 100);
    const std::string handle = "A valid native window handle is required";
    // Four kinds of handle get the same refusal: no window, the root, another client's window, and
    // a window of the program's that is not top-level.
    EXPECT_EQ(failure([&] { x11::place_overlay(*display, 0, rect); }), handle);
    EXPECT_EQ(failure([&] { x11::place_overlay(*display, display->root(), rect); }), handle);
    EXPECT_EQ(failure([&] { x11::place_overlay(*display, others, rect); }), handle);
    EXPECT_EQ(failure([&] { x11::place_overlay(*display, child, rect); }), handle);

    const std::string range = "Window coordinates exceed the X11 range";
    // X11 carries positions as signed and sizes as unsigned 16-bit numbers. Cut to 16 bits, x
    // 40000 would become -25536 and width 70000 would become 4464, so such values must be refused
    // before they are sent.
    EXPECT_EQ(failure([&] { x11::place_overlay(*display, overlay, Rect(40000, 0, 100, 100)); }), range);
    EXPECT_EQ(failure([&] { x11::place_overlay(*display, overlay, Rect(0, -40000, 100, 100)); }), range);
    EXPECT_EQ(failure([&] { x11::place_overlay(*display, overlay, Rect(0, 0, 70000, 100)); }), range);

    xcb_destroy_window(connection, overlay);
    // The id is in the program's range but names no window any more. The destroy request went out
    // on the same connection, so the server handles it first and answers the placement with error
    // 3, BadWindow.
    EXPECT_EQ(failure([&] { x11::place_overlay(*display, overlay, rect); }), "X11 overlay placement failed (error 3)");
}

TEST_F(Placement, AWindowMappedWithoutItIsRefused) {
    // The window manager holds it; placing it now would fight the window manager.
    const xcb_window_t managed = own_window();
    map(managed);
    EXPECT_EQ(failure([&] { x11::place_overlay(*display, managed, Rect(0, 0, 100, 100)); }),
              "X11 overlay placement failed");
    // The refusal must come before anything is changed: a managed window must not be left
    // override-redirect.
    EXPECT_FALSE(desktop().override_redirect(managed));
}

// ---- Hotkey --------------------------------------------------------------------------------

class Hotkey : public RoomTest {
public:
    void TearDown() override {
        // Locks are the server's state and not the connection's. A test that stopped at an ASSERT
        // with Caps Lock on would hand it to the next one.
        EXPECT_TRUE(desktop().set_locks(0));
        RoomTest::TearDown();
    }
    // Presses of the hotkey among the events that came on the program's connection, and every
    // key press among them.
    std::pair<int, int> presses(x11::Hotkey& hotkey) {
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        std::pair<int, int> seen{0, 0};
        // Empties the queue, so a second call counts what came since the first. Tests also call it
        // for that alone, to drop old events before they act.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) ++seen.second;
            // Is given every event and not just the key presses, in the order they came.
            if (hotkey.is_press(*event)) ++seen.first;
            free(event);
        }
        return seen;
    }
    // The O key's code on this keyboard.
    xcb_keycode_t key_o() {
        const xcb_setup_t* setup = xcb_get_setup(connection);
        xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
            connection,
            xcb_get_keyboard_mapping(connection, setup->min_keycode,
                                     static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr);
        xcb_keycode_t found = 0;
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
        // An int, because an 8-bit code could never pass a maximum of 255 and the loop would not
        // end. Key codes start at 8, so 0 can stand for "not found".
        for (int key = setup->min_keycode; key <= setup->max_keycode && found == 0; ++key) {
            // The table has keysyms_per_keycode entries for each key, the first being the one
            // without Shift. With 7 per key and a lowest code of 8, key 32 starts at (32 - 8) * 7
            // = 168. Keysyms of Latin letters equal their character codes, and 0x6f is a small o.
            if (symbols[(key - setup->min_keycode) * mapping->keysyms_per_keycode] == 0x6f) {
                found = static_cast<xcb_keycode_t>(key);
            }
        }
        free(mapping);
        return found;
    }
};

TEST_F(Hotkey, EachPressArrivesWhateverTheLocks) {
    x11::Hotkey hotkey(*display);
    ASSERT_TRUE(hotkey.grab());
    // A passive grab in X11 matches the exact modifiers, locks included. Ctrl+Alt+O with Num Lock
    // on is another combination than without it, so the four lock states are tried one by one.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"no lock", 0},
        {"Num Lock", XCB_MOD_MASK_2},
        {"Caps Lock", XCB_MOD_MASK_LOCK},
        {"both", XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK},
    };
    for (const auto& [name, lock] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(desktop().set_locks(lock));
        presses(hotkey);
        ASSERT_TRUE(desktop().xdotool({"key", "ctrl+alt+o"}));
        EXPECT_TRUE(desktop().wait_until([&] { return presses(hotkey).first == 1; }, 5s));
        // O alone, or with Ctrl only, is not the hotkey and does not reach the program.
        ASSERT_TRUE(desktop().xdotool({"key", "ctrl+o", "o"}));
        desktop().idle(200ms);
        // The second number is 0 as well: the program does not see these keys at all, rather than
        // seeing them and turning them down.
        EXPECT_EQ(presses(hotkey), std::make_pair(0, 0));
    }
    hotkey.release();
}

TEST_F(Hotkey, HoldingTheKeysDownIsOnePress) {
    x11::Hotkey hotkey(*display);
    ASSERT_TRUE(hotkey.grab());
    presses(hotkey);
    ASSERT_TRUE(desktop().xdotool({"keydown", "ctrl+alt+o"}));
    desktop().idle(1500ms);  // past the server's auto-repeat delay
    ASSERT_TRUE(desktop().xdotool({"keyup", "o"}));
    ASSERT_TRUE(desktop().xdotool({"keyup", "ctrl+alt"}));
    // The events of the whole hold waited in the queue and are judged in one go. The repeats
    // arrive as key presses too, and just the first may count.
    const auto [hotkey_presses, key_presses] = presses(hotkey);
    EXPECT_GT(key_presses, 1) << "the server did not repeat the key: the case shows nothing";
    EXPECT_EQ(hotkey_presses, 1);

    ASSERT_TRUE(desktop().xdotool({"key", "ctrl+alt+o"}));
    EXPECT_TRUE(desktop().wait_until([&] { return presses(hotkey).first == 1; }, 5s))
        << "a new press after the release";
    hotkey.release();
}

TEST_F(Hotkey, TakenWhenAnotherClientHoldsAnyOfItsGrabs) {
    ASSERT_TRUE(desktop().grab_hotkey(XCB_MOD_MASK_2));  // with Num Lock only
    x11::Hotkey hotkey(*display);
    // One combination out of the set is taken, and that has to fail the grab as a whole: a hotkey
    // that worked until Num Lock was pressed would be worse than none.
    EXPECT_FALSE(hotkey.grab());
    EXPECT_FALSE(hotkey.grabbed());
    ASSERT_TRUE(desktop().grab_hotkey(XCB_MOD_MASK_2, false));

    // What it had grabbed meanwhile it let go: another client can take every combination.
    for (const int locks : {0, int{XCB_MOD_MASK_LOCK}, int{XCB_MOD_MASK_2}, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}) {
        EXPECT_TRUE(desktop().grab_hotkey(static_cast<std::uint16_t>(locks))) << "locks " << locks;
        // Let go at once, since the test's connection lives on and would keep the combination from
        // later tests.
        desktop().grab_hotkey(static_cast<std::uint16_t>(locks), false);
    }
}

TEST_F(Hotkey, ReleasedItIsFreeForOthers) {
    x11::Hotkey hotkey(*display);
    ASSERT_TRUE(hotkey.grab());
    // Shows that the server really holds the grab for the program, and not merely that the object
    // says so.
    EXPECT_FALSE(desktop().grab_hotkey(0));
    hotkey.release();
    EXPECT_FALSE(hotkey.grabbed());
    EXPECT_TRUE(desktop().grab_hotkey(0));
    desktop().grab_hotkey(0, false);
    hotkey.release();  // nothing held: nothing to do
}

TEST_F(Hotkey, EventsThatAreNoPressOfItAreNotTaken) {
    x11::Hotkey hotkey(*display);
    ASSERT_TRUE(hotkey.grab());
    xcb_key_press_event_t press{};
    press.response_type = XCB_KEY_PRESS;
    press.detail = key_o();
    press.event = display->root();
    press.state = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    press.time = 1000;
    const auto as_event = [](const xcb_key_press_event_t& key) {
        xcb_generic_event_t event{};
        // A key event is 32 bytes and xcb's generic event is larger, so the copy fits and the rest
        // stays zero.
        std::memcpy(&event, &key, sizeof key);
        return event;
    };
    xcb_key_press_event_t sent = press;
    sent.response_type |= 0x80;  // made by another client's SendEvent
    EXPECT_FALSE(hotkey.is_press(as_event(sent)));
    xcb_key_press_event_t elsewhere = press;
    elsewhere.event = display->root() + 1;
    EXPECT_FALSE(hotkey.is_press(as_event(elsewhere)));
    xcb_key_press_event_t with_shift = press;
    with_shift.state |= XCB_MOD_MASK_SHIFT;
    EXPECT_FALSE(hotkey.is_press(as_event(with_shift)));
    // The unchanged event is accepted last. Each refusal above was therefore due to the one field
    // changed there, and none of the refused events kept the real press from counting.
    EXPECT_TRUE(hotkey.is_press(as_event(press)));
    hotkey.release();
    // A later time, so that it stands for a new press and not for the one already counted.
    press.time = 2000;
    EXPECT_FALSE(hotkey.is_press(as_event(press))) << "taken after the release";
}

// ---- Compositor ----------------------------------------------------------------------------

TEST_F(RoomTest, TheCompositorIsSeenComingAndGoing) {
    EXPECT_TRUE(x11::compositor_running(*display));
    // The same display object is asked before, between and after, so the answer has to be current
    // at each call. The checks are EXPECT, so a failed one does not skip the restart that later
    // tests on this desktop rely on.
    desktop().stop_compositor();
    EXPECT_FALSE(x11::compositor_running(*display));
    desktop().start_compositor();
    EXPECT_TRUE(x11::compositor_running(*display));
}

}  // namespace
}  // namespace pelmora::test
