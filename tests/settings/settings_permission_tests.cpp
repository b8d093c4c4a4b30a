/*
 * Takes permissions away from the data folder or the settings file and checks how the store fails:
 * saving and forgetting throw SystemError, loading throws InvalidValueError. Both tests are
 * skipped for root, whom permission bits do not stop, and both give the folder its permissions
 * back at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "desktop_overlay/failures.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/win32_standin/win32_standin.h"

namespace pelmora::test {

using ReadOnlyFolder = ScratchFolder;

TEST_F(ReadOnlyFolder, SaveFailsAndKeepsThePreviousFile) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders; scripts/test runs this as an ordinary user";
    standin::Win32StandIn standin;
    const SettingsStore store(data, POLICY);
    store.save(Settings(link(), Layout(55, 10, 90)));
    const auto before = file_bytes(data / "settings.dpapi");
    // Without the write bit no entry of the folder can be created, renamed or removed, while the
    // file in it stays readable.
    std::filesystem::permissions(data, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_THROW(store.save(Settings(link(), Layout(99, 1, 1))), SystemError);
    EXPECT_THROW(store.forget(), SystemError);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    EXPECT_EQ(file_bytes(data / "settings.dpapi"), before);
    EXPECT_EQ(store.load()->layout(), Layout(55, 10, 90));
    EXPECT_TRUE(temporaries(data).empty());
}

TEST_F(ReadOnlyFolder, UnreadableFileGivesTheLoadMessage) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file; scripts/test runs this as an ordinary user";
    standin::Win32StandIn standin;
    const SettingsStore store(data, POLICY);
    store.save(Settings(link()));
    // The folder can still be searched here, so the file is found and it is the opening that
    // fails.
    std::filesystem::permissions(data / "settings.dpapi", std::filesystem::perms::none);
    try {
        store.load();
        ADD_FAILURE() << "an unreadable file loaded";
    } catch (const InvalidValueError& failure) {
        EXPECT_EQ(std::string(failure.what()), SETTINGS_LOAD_ERROR);
    }
    // A folder that cannot be looked into: the existence test itself fails.
    std::filesystem::permissions(data, std::filesystem::perms::none);
    // This must be a failure, not an empty optional, which would mean that no settings were ever
    // saved.
    EXPECT_THROW(store.load(), InvalidValueError);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
}

}  // namespace pelmora::test
