// Runs only in the Windows build, on the system's own data protection and file semantics.
#include <gtest/gtest.h>

#include "tests/settings/settings_fixture.h"

using namespace pelmora;
using namespace pelmora::testing;

using RealWindowsStore = ScratchFolder;

TEST_F(RealWindowsStore, SaveTwiceReplacesTheFileAndLoads) {
    const SettingsStore store(data);
    store.save(Settings(link(), Layout(60, 10, 10)));
    store.save(Settings(link("units=metric"), Layout(90, 80, 70)));  // rename onto an existing file
    const auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->layout(), Layout(90, 80, 70));
    EXPECT_EQ(loaded->url(), normal_link("units=metric"));
    EXPECT_TRUE(temporaries(data).empty());
    store.forget();
    EXPECT_FALSE(store.load().has_value());
}
