#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "desktop_overlay/windows/win32.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace pelmora::test {
namespace {

using standin::Window;

constexpr Dword SIM_PID = 4242;
constexpr Dword EDITOR_PID = 77;

// A desktop with the simulator in front and one other application's window.
struct Desktop {
    standin::Win32StandIn win;
    std::uintptr_t sim = 0;
    std::uintptr_t other = 0;

    // The untouched desktop has to be a full match: each refusal case changes one detail of it and
    // would prove nothing if the starting state were refused as well.
    Desktop() {
        win.add_process(SIM_PID, {u"C:\\Program Files (x86)\\iRacing\\iRacingSim64DX11.exe"});
        win.add_process(EDITOR_PID, {u"C:\\Windows\\notepad.exe"});
        Window w;
        w.class_name = u"SimWinClass";
        w.process_id = SIM_PID;
        w.client = {0, 0, 1920, 1080};
        sim = win.add_window(w);
        Window n;
        n.class_name = u"Notepad";
        n.process_id = EDITOR_PID;
        other = win.add_window(n);
        win.set_foreground(sim);
    }
    Window& simulator() { return win.window(sim); }
    // Refused calls count too: the tests rely on this to tell a failed OpenProcess from one that
    // was not tried.
    bool called(const std::string& function) const {
        const auto names = win.call_names();
        return std::find(names.begin(), names.end(), function) != names.end();
    }
};

struct Geometry {
    const char* name;
    WinPoint origin;
    WinRect client;
    int scale_percent;
    // The context the calling thread starts with, and must have again afterwards.
    std::intptr_t thread_context;
    // Position and size, not two corners: origin -1920, -200 with a 1600 by 900 client area gives
    // Rect(-1920, -200, 1600, 900).
    Rect expected;
};

void PrintTo(const Geometry& g, std::ostream* out) { *out << g.name; }

class FindsSimulator : public testing::TestWithParam<Geometry> {};

TEST_P(FindsSimulator, GivesTheClientAreaInPhysicalPixels) {
    const Geometry g = GetParam();
    Desktop d;
    d.simulator().screen_origin = g.origin;
    d.simulator().client = g.client;
    d.simulator().scale_percent = g.scale_percent;
    d.win.set_dpi_context(g.thread_context);

    EXPECT_EQ(foreground_iracing(), (Target{d.sim, g.expected}));

    EXPECT_EQ(d.win.dpi_context(), g.thread_context) << "the thread's DPI context is restored";
    EXPECT_EQ(d.win.open_handles(), 0u);
    // The result alone is not enough, because at 100 percent a read in the wrong context can give
    // the same numbers. So the context of both coordinate calls is checked as well.
    for (const standin::Call& call : d.win.calls()) {
        if (call.function == "GetClientRect" || call.function == "ClientToScreen") {
            EXPECT_EQ(call.dpi_context, standin::DPI_PER_MONITOR_AWARE_V2) << call.function;
        }
    }
}

// The scaled cases expect the size unchanged: 3840 by 2160 at 150 percent stays 3840 by 2160,
// although the thread starts in a context for which Windows scales coordinates. Negative origins
// stand for monitors left of or above the primary one.
INSTANTIATE_TEST_SUITE_P(
    Monitors, FindsSimulator,
    testing::Values(
        Geometry{"primary", {0, 0}, {0, 0, 1920, 1080}, 100, standin::DPI_UNAWARE, Rect(0, 0, 1920, 1080)},
        Geometry{"left_and_above",
                 {-1920, -200},
                 {0, 0, 1600, 900},
                 100,
                 standin::DPI_UNAWARE,
                 Rect(-1920, -200, 1600, 900)},
        Geometry{"scaled_150", {2560, 0}, {0, 0, 3840, 2160}, 150, standin::DPI_UNAWARE, Rect(2560, 0, 3840, 2160)},
        Geometry{"scaled_125_left",
                 {-2400, -100},
                 {0, 0, 2400, 1350},
                 125,
                 standin::DPI_SYSTEM_AWARE,
                 Rect(-2400, -100, 2400, 1350)}),
    [](const auto& info) { return std::string(info.param.name); });

// The DPI call appears twice, once to switch and once to restore. The last three calls repeat the
// first three, which catches a window that lost the foreground, was hidden or was minimised while
// being measured.
TEST(DetectionTest, AsksWindowsInOrderAndClosesTheProcess) {
    Desktop d;
    ASSERT_TRUE(foreground_iracing());
    EXPECT_EQ(d.win.call_names(),
              (std::vector<std::string>{"GetForegroundWindow", "IsWindowVisible", "IsIconic", "GetAncestor",
                                        "GetClassNameW", "GetWindowThreadProcessId", "OpenProcess",
                                        "QueryFullProcessImageNameW", "CloseHandle", "SetThreadDpiAwarenessContext",
                                        "GetClientRect", "ClientToScreen", "SetThreadDpiAwarenessContext",
                                        "GetForegroundWindow", "IsWindowVisible", "IsIconic"}));
    for (const standin::Call& call : d.win.calls()) {
        if (call.function == "OpenProcess") {
            // limited query only, no inheritance: what a protected process still allows
            EXPECT_EQ(call.args, (std::vector<std::int64_t>{0x1000, 0, SIM_PID}));
        }
    }
}

TEST(DetectionTest, FindsAProcessThatAllowsOnlyLimitedQueries) {
    Desktop d;
    // Leaves only the limited query right, so asking for broader access would be refused.
    d.win.process(SIM_PID).allowed_access = 0x1000;
    // U+017F, the long s, folds to a plain s, so this path still names the simulator; lower-casing
    // ASCII letters alone would miss it.
    d.win.process(SIM_PID).image_path = u"E:\\Sim\\IRACING\u017FIM64DX11.EXE";
    EXPECT_TRUE(foreground_iracing());
    EXPECT_EQ(d.win.open_handles(), 0u);
}

TEST(DetectionTest, AnswersAfreshOnEveryCall) {
    Desktop d;
    ASSERT_TRUE(foreground_iracing());
    d.win.set_foreground(d.other);
    EXPECT_FALSE(foreground_iracing());
    d.win.set_foreground(d.sim);
    d.simulator().screen_origin = {100, 50};
    EXPECT_EQ(foreground_iracing(), (Target{d.sim, Rect(100, 50, 1920, 1080)}));
    // Two, not three: the middle call stops at the editor's window class, before any process is
    // opened.
    EXPECT_EQ(d.win.handles_opened(), 2u);
}

// How far a refused call got: it must not open the process before the class matched, nor
// read the client area before the executable matched.
enum class Reached { before_process, before_guard, guard };

struct Miss {
    const char* name;
    std::function<void(Desktop&)> arrange;
    Reached reached;
};

TEST(DetectionTest, GivesNoneAndLeavesNothingBehind) {
    constexpr auto MIN32 = std::numeric_limits<std::int32_t>::min();
    constexpr auto MAX32 = std::numeric_limits<std::int32_t>::max();
    const auto during = [](const char* function, std::function<void(Desktop&)> change) {
        return [function, change](Desktop& d) {
            d.win.on_call([&d, function, change](const standin::Call& call) {
                if (call.function == function) {
                    change(d);
                }
            });
        };
    };
    // The last field is the furthest stage the search may reach. For example, the editor in front
    // ends before_process because its class differs, even though its process exists and could be
    // opened.
    const std::vector<Miss> misses = {
        {"nothing in front", [](Desktop& d) { d.win.set_foreground(0); }, Reached::before_process},
        {"another window in front", [](Desktop& d) { d.win.set_foreground(d.other); }, Reached::before_process},
        {"hidden", [](Desktop& d) { d.simulator().visible = false; }, Reached::before_process},
        {"minimised", [](Desktop& d) { d.simulator().minimised = true; }, Reached::before_process},
        {"not top-level", [](Desktop& d) { d.simulator().root = d.other; }, Reached::before_process},
        {"class in other case", [](Desktop& d) { d.simulator().class_name = u"simwinclass"; }, Reached::before_process},
        {"longer class", [](Desktop& d) { d.simulator().class_name = u"SimWinClass2"; }, Reached::before_process},
        {"class unreadable", [](Desktop& d) { d.win.fail("GetClassNameW", 1400); }, Reached::before_process},
        {"no thread id", [](Desktop& d) { d.simulator().thread_id = 0; }, Reached::before_process},
        {"no process id", [](Desktop& d) { d.simulator().process_id = 0; }, Reached::before_process},
        {"process refuses even limited query", [](Desktop& d) { d.win.process(SIM_PID).allowed_access = 0; },
         Reached::before_guard},
        {"process gone", [](Desktop& d) { d.simulator().process_id = 31337; }, Reached::before_guard},
        {"path unreadable", [](Desktop& d) { d.win.fail("QueryFullProcessImageNameW", 31); }, Reached::before_guard},
        {"empty path", [](Desktop& d) { d.win.process(SIM_PID).image_path = u""; }, Reached::before_guard},
        {"other executable", [](Desktop& d) { d.win.process(SIM_PID).image_path = u"C:\\Tools\\SimWinClassSpy.exe"; },
         Reached::before_guard},
        {"executable name only as a folder",
         [](Desktop& d) { d.win.process(SIM_PID).image_path = u"C:\\iracingsim64dx11.exe\\launcher.exe"; },
         Reached::before_guard},
        {"DPI switch refused", [](Desktop& d) { d.win.fail("SetThreadDpiAwarenessContext", 87); }, Reached::guard},
        {"client area unreadable", [](Desktop& d) { d.win.fail("GetClientRect", 1400); }, Reached::guard},
        {"screen origin unreadable", [](Desktop& d) { d.win.fail("ClientToScreen", 1400); }, Reached::guard},
        {"collapsed to its title bar",
         [](Desktop& d) {
             // The width is fine but the height is 0, and an area needs both.
             d.simulator().client = {0, 0, 1920, 0};
         },
         Reached::guard},
        {"negative width",
         [](Desktop& d) {
             // Right 50 minus left 100 gives a width of -50.
             d.simulator().client = {100, 0, 50, 10};
         },
         Reached::guard},
        {"width beyond 32 bits",
         [](Desktop& d) {
             // The width would be 4,294,967,295, which a signed 32-bit subtraction cannot hold.
             d.simulator().client = {MIN32, 0, MAX32, 10};
         },
         Reached::guard},
        {"foreground changed while reading", during("GetClientRect", [](Desktop& d) { d.win.set_foreground(d.other); }),
         Reached::guard},
        {"minimised while reading", during("ClientToScreen", [](Desktop& d) { d.simulator().minimised = true; }),
         Reached::guard},
        {"hidden while reading", during("GetClientRect", [](Desktop& d) { d.simulator().visible = false; }),
         Reached::guard},
        {"destroyed while reading", during("GetClientRect", [](Desktop& d) { d.simulator().destroyed = true; }),
         Reached::guard},
    };
    for (const Miss& miss : misses) {
        SCOPED_TRACE(miss.name);
        // A new desktop for each case keeps hooks, failures and window changes from leaking into
        // the next one.
        Desktop d;
        miss.arrange(d);
        EXPECT_EQ(foreground_iracing(), std::nullopt);
        EXPECT_EQ(d.win.open_handles(), 0u);
        // No case sets a context, so the thread must end in the one it started with, even when the
        // switch itself was refused.
        EXPECT_EQ(d.win.dpi_context(), standin::DPI_UNAWARE);
        // Both later stages imply an attempt to open the process, while only guard implies an
        // attempt to switch the DPI context. Checking for absence as well as presence catches a
        // search that goes further than it should.
        EXPECT_EQ(d.called("OpenProcess"), miss.reached != Reached::before_process);
        EXPECT_EQ(d.called("SetThreadDpiAwarenessContext"), miss.reached == Reached::guard);
    }
}

}  // namespace
}  // namespace pelmora::test
