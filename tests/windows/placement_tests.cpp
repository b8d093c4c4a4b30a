#include <gtest/gtest.h>

#include "tests/windows/failure_text.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "desktop_overlay/windows/win32.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace pelmora::test {
namespace {

constexpr LongPtr OVERLAY_BITS = 0x80000 | 0x20 | 0x8000000 | 0x80;

struct Overlay {
    standin::Win32StandIn win;
    std::uintptr_t hwnd = 0;

    explicit Overlay(LongPtr style = 0) {
        standin::Window w;
        w.ex_style = style;
        hwnd = win.add_window(w);
    }
    standin::Window& window() { return win.window(hwnd); }
    std::size_t count(const std::string& function) const {
        const auto names = win.call_names();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), function));
    }
};

using pelmora::test::failure_text;

// The window starts with style 0, so the first call writes 0 | OVERLAY_BITS. The second finds the
// bits in place and writes nothing, which leaves one written style and two positions.
TEST(PlacementTest, FirstPlacementWritesTheStyleLaterOnesOnlyMove) {
    Overlay o;
    place_overlay(o.hwnd, Rect(-1920, 40, 800, 300));
    place_overlay(o.hwnd, Rect(10, 20, 640, 360));

    EXPECT_EQ(o.win.styles_written(), (std::vector<LongPtr>{OVERLAY_BITS}));
    ASSERT_EQ(o.win.positions().size(), 2u);
    const standin::WindowPosition& first = o.win.positions()[0];
    EXPECT_EQ(first.window, o.hwnd);
    EXPECT_EQ(first.insert_after, -1);  // top-most
    EXPECT_EQ(first.flags, 0x30u);      // no activation, frame changed
    EXPECT_EQ((std::vector<int>{first.x, first.y, first.width, first.height}), (std::vector<int>{-1920, 40, 800, 300}));
    EXPECT_EQ(first.dpi_context, standin::DPI_PER_MONITOR_AWARE_V2);
    const standin::WindowPosition& second = o.win.positions()[1];
    EXPECT_EQ((std::vector<int>{second.x, second.y, second.width, second.height}),
              (std::vector<int>{10, 20, 640, 360}));
    EXPECT_EQ(o.win.dpi_context(), standin::DPI_UNAWARE);
}

// Windows scales the coordinates of a DPI-unaware thread, so at 150 percent a width of 1440 could
// end up as 2160 pixels. The exact values arriving show that positioning ran in the per-monitor
// context.
TEST(PlacementTest, OnAScaledMonitorTheWindowLandsOnThePhysicalRectangle) {
    Overlay o;
    o.window().scale_percent = 150;
    place_overlay(o.hwnd, Rect(-2880, -100, 1440, 810));
    EXPECT_EQ(o.window().screen_origin.x, -2880);
    EXPECT_EQ(o.window().screen_origin.y, -100);
    EXPECT_EQ(o.window().client.right, 1440);
    EXPECT_EQ(o.window().client.bottom, 810);
}

TEST(PlacementTest, AddsOnlyTheMissingBitsAndKeepsTheOthers) {
    struct Case {
        LongPtr before;
        std::vector<LongPtr> written;
    };
    constexpr LongPtr TOPMOST = 0x8, CLIENTEDGE = 0x200;
    // Style 0x208 has none of the overlay bits and is written back as 0x80802A8; 0x80020 has two
    // of them and is completed in one write. The last two styles are complete, so no write is
    // expected, yet the window is still positioned.
    for (const Case& c :
         {Case{TOPMOST | CLIENTEDGE, {TOPMOST | CLIENTEDGE | OVERLAY_BITS}}, Case{0x80000 | 0x20, {OVERLAY_BITS}},
          Case{OVERLAY_BITS, {}}, Case{OVERLAY_BITS | TOPMOST, {}}}) {
        SCOPED_TRACE(c.before);
        Overlay o(c.before);
        place_overlay(o.hwnd, Rect(0, 0, 100, 100));
        EXPECT_EQ(o.win.styles_written(), c.written);
        EXPECT_EQ(o.window().ex_style, c.before | OVERLAY_BITS);
        EXPECT_EQ(o.count("SetWindowPos"), 1u);
    }
}

TEST(PlacementTest, AStyleOfZeroWithAStaleErrorIsNoFailure) {
    // Neither a successful read of 0 nor a write whose previous value was 0 touches the
    // last-error value, so a code left over from earlier must be cleared first.
    Overlay o(0);
    // Only the last-error value tells a style of 0 from a failed read, so a 1400 left standing
    // would make this window look destroyed.
    o.win.set_last_error(1400);
    EXPECT_NO_THROW(place_overlay(o.hwnd, Rect(0, 0, 100, 100)));
    EXPECT_EQ(o.window().ex_style, OVERLAY_BITS);

    const auto names = o.win.call_names(true);
    for (const char* function : {"GetWindowLongPtrW", "SetWindowLongPtrW"}) {
        const auto at = std::find(names.begin(), names.end(), function);
        ASSERT_NE(at, names.end());
        ASSERT_NE(at, names.begin());
        EXPECT_EQ(*(at - 1), "SetLastError") << function;
    }
}

struct PlacementFailure {
    const char* name;
    std::function<void(Overlay&)> arrange;
    std::string message;
    // True for failures that come after the style write, which is not undone when the DPI switch
    // or the positioning fails.
    bool style_written;
};

TEST(PlacementTest, FailuresNameTheStepAndTheCode) {
    const std::vector<PlacementFailure> failures = {
        {"window destroyed", [](Overlay& o) { o.window().destroyed = true; },
         "Windows window style read failed (error 1400)", false},
        {"style read refused", [](Overlay& o) { o.win.fail("GetWindowLongPtrW", 5); },
         "Windows window style read failed (error 5)", false},
        {"style write refused", [](Overlay& o) { o.win.fail("SetWindowLongPtrW", 5); },
         "Windows window style change failed (error 5)", false},
        {"DPI switch refused", [](Overlay& o) { o.win.fail("SetThreadDpiAwarenessContext", 87); },
         "Windows DPI context change failed (error 87)", true},
        {"placement refused", [](Overlay& o) { o.win.fail("SetWindowPos", 1400); },
         "Windows overlay placement failed (error 1400)", true},
    };
    for (const PlacementFailure& f : failures) {
        SCOPED_TRACE(f.name);
        // 0x8 has none of the overlay bits, so a write is due, and the final style tells whether
        // it happened: 0x80800A8 if so, 0x8 if not.
        Overlay o(0x8);
        f.arrange(o);
        EXPECT_EQ(failure_text([&] { place_overlay(o.hwnd, Rect(1, 2, 3, 4)); }), f.message);
        EXPECT_EQ(o.window().ex_style, f.style_written ? 0x8 | OVERLAY_BITS : 0x8);
        EXPECT_TRUE(o.win.positions().empty());
        EXPECT_EQ(o.win.dpi_context(), standin::DPI_UNAWARE);
    }
}

TEST(PlacementTest, PlacementFailureReportsItsOwnCodeNotTheRestoresOne) {
    Overlay o;
    o.win.fail("SetWindowPos", 1400);
    // The restoring switch leaves a code of its own behind.
    o.win.on_call([&](const standin::Call& call) {
        // -4 is the context that placement asks for, so another argument means the switch back.
        if (call.function == "SetThreadDpiAwarenessContext" && call.args[0] != -4) {
            o.win.set_last_error(998);
        }
    });
    // The code has to be taken before the context is restored; read afterwards, it would be 998.
    EXPECT_EQ(failure_text([&] { place_overlay(o.hwnd, Rect(0, 0, 10, 10)); }),
              "Windows overlay placement failed (error 1400)");
    EXPECT_EQ(o.win.dpi_context(), standin::DPI_UNAWARE);
    EXPECT_EQ(o.win.last_error(), 998u) << "the restore did run";
}

TEST(HandleCheckTest, ComesBeforeAnyWin32Call) {
    standin::Win32StandIn win;
    const std::vector<std::function<void()>> operations = {
        [] { place_overlay(0, Rect(0, 0, 1, 1)); },
        [] { register_hotkey(0); },
        [] { unregister_hotkey(0); },
    };
    for (const auto& operation : operations) {
        EXPECT_EQ(failure_text(operation), "A valid native window handle is required");
    }
    EXPECT_TRUE(win.calls().empty());
}

TEST(HotkeyTest, RegistersCtrlAltOWithoutRepeatAndReleasesIt) {
    Overlay o;
    EXPECT_TRUE(register_hotkey(o.hwnd));
    ASSERT_EQ(o.win.calls().size(), 1u);
    // The id defaults to 1. 0x4003 joins the no-repeat flag 0x4000 with Ctrl and Alt, and 0x4F is
    // the letter O.
    EXPECT_EQ(o.win.calls()[0].args, (std::vector<std::int64_t>{static_cast<std::int64_t>(o.hwnd), 1, 0x4003, 0x4F}));
    EXPECT_TRUE(o.win.hotkey_registered(o.hwnd, 1));

    unregister_hotkey(o.hwnd);
    EXPECT_FALSE(o.win.hotkey_registered(o.hwnd, 1));
    EXPECT_EQ(failure_text([&] { unregister_hotkey(o.hwnd); }), "Windows hotkey removal failed (error 1419)");
}

TEST(HotkeyTest, ATakenHotkeyIsFalseNotAFailure) {
    Overlay o;
    o.win.hold_hotkey_elsewhere(0x0003, 0x4F);
    o.win.set_last_error(0);
    EXPECT_FALSE(register_hotkey(o.hwnd, 7));
    EXPECT_EQ(o.win.call_names(true), (std::vector<std::string>{"RegisterHotKey"})) << "last error is not read";
    EXPECT_FALSE(o.win.hotkey_registered(o.hwnd, 7));
}

TEST(HotkeyTest, RemovalFailuresCarryTheirCode) {
    Overlay o;
    ASSERT_TRUE(register_hotkey(o.hwnd, 3));
    // Removal goes by id: the window holds a hotkey under 3, so asking for 1 fails.
    EXPECT_EQ(failure_text([&] { unregister_hotkey(o.hwnd, 1); }), "Windows hotkey removal failed (error 1419)");
    o.window().destroyed = true;
    EXPECT_EQ(failure_text([&] { unregister_hotkey(o.hwnd, 3); }), "Windows hotkey removal failed (error 1400)");
}

}  // namespace
}  // namespace pelmora::test
