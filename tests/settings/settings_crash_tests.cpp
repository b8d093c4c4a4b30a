/*
 * Starts a separate process that saves two records in turn, kills it after a random delay and then
 * loads the settings in the test process, 220 times over. The child gets the data folder and the
 * key as arguments, so what it encrypts can be decrypted here. Each round must load one of the two
 * layouts in full; leftover temporary files are counted and removed before the next round.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <random>
#include <thread>

#include "desktop_overlay/failures.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace pelmora::test {

using CrashDuringSave = ScratchFolder;

// A process killed at any moment of a save leaves the old or the new file, never a broken one.
TEST_F(CrashDuringSave, KilledSaverLeavesOldOrNewRecord) {
    const std::string key = "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";
    standin::Win32StandIn standin;
    standin.set_user_key("driver", key_from_hex(key));
    standin.set_user("driver");
    const SettingsStore store(data, POLICY);
    // A record must exist before the first kill, which may land before the child has finished a
    // save; otherwise load could rightly return no value.
    store.save(Settings(link(), Layout(60, 10, 10)));

    // The fixed seed repeats the same delays on each run, but where a kill lands within a save
    // still depends on timing.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> delay_us(0, 15000);
    int kills = 0, first = 0, second = 0, leftovers = 0;
    for (int round = 0; round < 220; ++round) {
        ChildProcess saver({{SAVER, data.string(), key}, {}, {}});
        ASSERT_TRUE(saver.wait_for_output("saving", std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(kill(saver.pid(), SIGKILL), 0);
        saver.finish(std::chrono::seconds(20));
        ++kills;

        std::optional<Settings> loaded;
        try {
            loaded = store.load();
        } catch (const InvalidValueError&) {
            FAIL() << "unreadable settings after kill " << kills;
        }
        ASSERT_TRUE(loaded.has_value());
        if (loaded->layout() == Layout(60, 10, 10)) {
            ++first;
        } else {
            ASSERT_EQ(loaded->layout(), Layout(90, 80, 70));
            ++second;
        }
        // A kill between creating and renaming leaves a temporary file, never the settings.
        for (const std::string& name : temporaries(data)) {
            ++leftovers;
            std::filesystem::remove(data / name);
        }
    }
    std::cout << "crash test: " << kills << " kills; loaded first record " << first << " times, second record "
              << second << " times; " << leftovers << " temporary files left by kills" << std::endl;
    EXPECT_GE(kills, 200);
}

}  // namespace pelmora::test
