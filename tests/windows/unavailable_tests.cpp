/*
 * Calls the boundary's operations with no Windows and no function table behind them, and expects
 * the same SystemError text from each. Rect and Target, which need no system, are then shown to
 * work.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop_overlay/windows/win32.h"

namespace pelmora::test {
namespace {

// Without Windows and without an installed table, every operation refuses before it looks
// at its arguments, while the value records still work.
TEST(UnavailableTest, EveryOperationRequiresWindowsWhateverItsArguments) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    // Null and non-null handles, empty and filled data stand side by side: if a null handle were
    // checked first, the handle message would appear instead.
    const std::vector<std::function<void()>> operations = {
        [] { api(); },
        [] { load_api(); },
        [] { foreground_iracing(); },
        [] { place_overlay(0, Rect(0, 0, 1, 1)); },
        [] { place_overlay(5, Rect(0, 0, 1, 1)); },
        [] { register_hotkey(0); },
        [] { register_hotkey(5, -3); },
        [] { unregister_hotkey(0); },
        [&] { protect(bytes); },
        [] { protect({}); },
        [&] { unprotect(bytes); },
        [] { error("hotkey removal"); },
        [] { clear_error(); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        try {
            operations[i]();
            ADD_FAILURE() << "operation " << i << " ran";
        } catch (const SystemError& e) {
            EXPECT_EQ(std::string(e.what()), "The desktop overlay requires Windows") << "operation " << i;
        }
    }
    EXPECT_EQ(Rect(-1, -2, 3, 4).width(), 3);
    EXPECT_EQ((Target{1, Rect(0, 0, 1, 1)}).handle, 1u);
}

}  // namespace
}  // namespace pelmora::test
