/*
 * Checks what Rect, Target and validate_handle accept, partly at compile time and partly at run
 * time. Wrong argument types, such as floating point or bool, are covered by static_assert, so a
 * mistake there breaks the build instead of failing a test. Values go through two parameterised
 * suites, one for rectangles that keep what they were given and one for refusals with their exact
 * message. Separate tests then cover large unsigned values, targets and handles.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "desktop_overlay/windows/win32.h"

namespace pelmora::test {
namespace {

// Held in 64 bits so that MIN32 - 1 and MAX32 + 1 can be formed below without overflow.
constexpr std::int64_t MIN32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t MAX32 = std::numeric_limits<std::int32_t>::max();

// Non-integers are refused by the types, before any value is looked at.
static_assert(!std::is_constructible_v<Rect, double, int, int, int>);
static_assert(!std::is_constructible_v<Rect, int, int, float, int>);
// bool converts to an integer implicitly, so a constructor with plain integer parameters would let
// it in.
static_assert(!std::is_constructible_v<Rect, bool, int, int, int>);
static_assert(!std::is_constructible_v<Rect, int, int, int, bool>);
static_assert(std::is_constructible_v<Rect, std::int64_t, std::int64_t, std::int64_t, std::int64_t>);
static_assert(std::is_constructible_v<Rect, int, long, unsigned, std::uint64_t>);

// True when a call of validate_handle with a T compiles, which lets static_assert test a refusal
// by type.
template <class T>
concept HandleCheckable = requires(T handle) {
    validate_handle(handle);
};
static_assert(!HandleCheckable<bool>);
static_assert(!HandleCheckable<double>);
static_assert(HandleCheckable<std::uintptr_t> && HandleCheckable<std::int64_t> && HandleCheckable<int>);

struct RectCase {
    std::int64_t x, y, width, height;
};

// googletest finds this overload by the argument's type and uses it to show the failing case as
// numbers instead of raw bytes.
void PrintTo(const RectCase& c, std::ostream* out) {
    *out << c.x << ", " << c.y << ", " << c.width << ", " << c.height;
}

class ValidRect : public testing::TestWithParam<RectCase> {};

TEST_P(ValidRect, KeepsItsValues) {
    const RectCase c = GetParam();
    const Rect rect(c.x, c.y, c.width, c.height);
    EXPECT_EQ(rect.x(), c.x);
    EXPECT_EQ(rect.y(), c.y);
    EXPECT_EQ(rect.width(), c.width);
    EXPECT_EQ(rect.height(), c.height);
    EXPECT_EQ(rect, Rect(c.x, c.y, c.width, c.height));
}

INSTANTIATE_TEST_SUITE_P(Rects, ValidRect,
                         testing::Values(RectCase{0, 0, 1, 1},
                                         RectCase{-1920, -200, 1920, 1080},  // left of and above the primary
                                         RectCase{MAX32, 0, 1, 1},           // right edge beyond 32 bits is fine
                                         RectCase{MIN32, MIN32, MAX32, MAX32}));

struct BadRect {
    std::int64_t x, y, width, height;
    const char* message;
};

void PrintTo(const BadRect& c, std::ostream* out) { *out << c.x << ", " << c.y << ", " << c.width << ", " << c.height; }

class InvalidRect : public testing::TestWithParam<BadRect> {};

// The exception is caught by hand because its text matters too: a rectangle with two faults has to
// report the earlier check.
TEST_P(InvalidRect, RefusedWithTheFirstFailingCheck) {
    const BadRect c = GetParam();
    try {
        Rect(c.x, c.y, c.width, c.height);
        FAIL() << "accepted";
    } catch (const InvalidValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

constexpr const char* RANGE = "Window coordinates exceed the Win32 range";
constexpr const char* DIMENSIONS = "Window client dimensions must be positive";

// MIN32 as a width is still within the range and fails only for not being positive, while MIN32 -
// 1 already fails the range check.
INSTANTIATE_TEST_SUITE_P(Rects, InvalidRect,
                         testing::Values(BadRect{MAX32 + 1, 0, 1, 1, RANGE}, BadRect{0, MIN32 - 1, 1, 1, RANGE},
                                         BadRect{0, 0, MIN32 - 1, 1, RANGE}, BadRect{0, 0, 1, MAX32 + 1, RANGE},
                                         // the range is checked before the dimensions
                                         BadRect{MAX32 + 1, 0, 0, 0, RANGE}, BadRect{0, 0, 0, 1, DIMENSIONS},
                                         BadRect{0, 0, 1, -1, DIMENSIONS}, BadRect{0, 0, MIN32, 5, DIMENSIONS}));

TEST(RectTest, UnsignedValuesAboveTheRangeAreNotWrapped) {
    // 2^64 - 1 would read as -1 if it were narrowed to a signed 64-bit value first.
    EXPECT_THROW(Rect(std::numeric_limits<std::uint64_t>::max(), 0, 1, 1), InvalidValueError);
    // 2^32 fits the 64-bit argument but is above MAX32; cut to its low 32 bits it would read as 0.
    EXPECT_THROW(Rect(0, 0, 1, std::uint64_t{1} << 32), InvalidValueError);
}

TEST(TargetTest, IsAPlainValue) {
    const Target a{42, Rect(-5, 7, 100, 50)};
    EXPECT_EQ(a, (Target{42, Rect(-5, 7, 100, 50)}));
    EXPECT_NE(a, (Target{43, Rect(-5, 7, 100, 50)}));
}

TEST(ValidateHandleTest, RefusesWhatCannotBeAWindowHandle) {
    const std::string message = "A valid native window handle is required";
    for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        try {
            validate_handle(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const InvalidValueError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    EXPECT_THROW(validate_handle(std::uintptr_t{0}), InvalidValueError);
    EXPECT_NO_THROW(validate_handle(1));
    // The type decides, not the bits: in a 64-bit build this is the same pattern as the refused
    // -1, but unsigned.
    EXPECT_NO_THROW(validate_handle(std::numeric_limits<std::uintptr_t>::max()));
    // Only where handles are 32 bits wide can a 64-bit value be too large for one; in a 64-bit
    // build the sum would wrap to 0.
    if constexpr (sizeof(std::uintptr_t) < sizeof(std::uint64_t)) {
        EXPECT_THROW(validate_handle(std::uint64_t{std::numeric_limits<std::uintptr_t>::max()} + 1), InvalidValueError);
    }
}

}  // namespace
}  // namespace pelmora::test
