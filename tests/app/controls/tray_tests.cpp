/*
 * Checks the two parts of the tray code that need no real tray: the drawn icon and the filter for
 * native hotkey messages. The icon is rendered at 32 by 32 and judged pixel by pixel. The filter
 * is handed messages built by hand, and three effects are compared: its return value, the number
 * of callback calls and the result it writes.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include "desktop_overlay/app/tray.h"

namespace pelmora::test {

TEST(TrayIcon, IsAnOrangeRoundedSquareWithATransparentRing) {
    // ARGB32 holds plain colour values that are not multiplied by alpha, so they can be compared
    // directly with qRgba.
    const QImage image = tray_icon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(32, 32));
    for (int i = 0; i < 32; ++i) {
        // One point on each of the four edges for every step, which together cover the whole
        // outermost ring.
        for (const QPoint p : {QPoint(i, 0), QPoint(i, 31), QPoint(0, i), QPoint(31, i)}) {
            ASSERT_EQ(qAlpha(image.pixel(p)), 0) << p.x() << "," << p.y();
        }
    }
    // Columns 3 and 28 mirror each other, as 31 - 3 = 28, so these two checks also show that the
    // square is centred from side to side.
    EXPECT_EQ(image.pixel(3, 16), qRgba(0xff, 0x80, 0x00, 0xff));
    EXPECT_EQ(image.pixel(28, 16), qRgba(0xff, 0x80, 0x00, 0xff));
    // Rounded corners: the corner pixel of the square itself stays clear.
    EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);
    // The letter is drawn in its dark colour somewhere in the middle.
    int letter = 0;
    // Scans the middle 20 by 20 pixels. Only exact matches count, so softened edge pixels blended
    // with the orange are left out, and the threshold below stays far under the letter's full
    // area.
    for (int y = 6; y < 26; ++y) {
        for (int x = 6; x < 26; ++x) letter += image.pixel(x, y) == qRgba(0x11, 0x18, 0x20, 0xff) ? 1 : 0;
    }
    EXPECT_GT(letter, 20);
}

namespace {

// The consumed field is the expected return value and also decides whether the callback must have
// run.
struct FilterCase {
    const char* name;
    const char* event_type;
    std::uint32_t message;
    std::uintptr_t wparam;
    bool consumed;
};

class HotkeyMessages : public ::testing::TestWithParam<FilterCase> {};

}  // namespace

TEST_P(HotkeyMessages, OnlyHotkeyOneIsTakenAndCalledOnce) {
    const FilterCase& c = GetParam();
    int calls = 0;
    HotkeyFilter filter([&calls] { ++calls; });
    NativeMessage message{};
    message.hwnd = reinterpret_cast<void*>(0x1234);
    message.message = c.message;
    message.wParam = c.wparam;
    message.lParam = 0x4F0003;
    // Starts at a value the filter would not write, so the zero checked below must come from the
    // filter, even for a message it does not take.
    qintptr result = 99;
    EXPECT_EQ(filter.nativeEventFilter(QByteArray(c.event_type), &message, &result), c.consumed);
    EXPECT_EQ(calls, c.consumed ? 1 : 0);
    EXPECT_EQ(result, 0);
}

// The refused cases change one field of an accepted one: the id becomes 2 or 0, or the message
// number differs. The names become part of the test names, where GoogleTest permits only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeyMessages,
                         ::testing::Values(FilterCase{"generic", "windows_generic_MSG", 786, 1, true},
                                           FilterCase{"dispatcher", "windows_dispatcher_MSG", 786, 1, true},
                                           FilterCase{"other_id", "windows_generic_MSG", 786, 2, false},
                                           FilterCase{"id_zero", "windows_dispatcher_MSG", 786, 0, false},
                                           FilterCase{"other_message", "windows_generic_MSG", 0x0100, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The type must match as a whole and in exact case. A trailing underscore, a capital W and an
// empty name are all turned away before the pointer is touched.
TEST(HotkeyFilterTypes, OtherEventTypesNeverReadTheMessage) {
    int calls = 0;
    HotkeyFilter filter([&calls] { ++calls; });
    qintptr result = 0;
    // A null pointer would crash if it were read.
    for (const char* type : {"xcb_generic_event_t", "windows_generic_MSG_", "Windows_generic_MSG", ""}) {
        EXPECT_FALSE(filter.nativeEventFilter(QByteArray(type), nullptr, &result)) << type;
    }
    EXPECT_EQ(calls, 0);
}

}  // namespace pelmora::test
