// Runs only in the Windows build, on the system's own data protection and file semantics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <io.h>
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "tests/settings/settings_fixture.h"

namespace pelmora::test {

using RealWindowsStore = ScratchFolder;

TEST_F(RealWindowsStore, SaveTwiceReplacesTheFileAndLoads) {
    const SettingsStore store(data, POLICY);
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

// The temporary file that holds the encrypted record must not be handed to processes that
// something in this process starts while the save runs.
namespace {
class InheritanceWatch : public detail::SaveFiles {
public:
    std::optional<detail::TemporaryFile> create_exclusive(const std::filesystem::path& path) override {
        const std::vector<int> before = open_descriptors();
        auto created = SaveFiles::create_exclusive(path);
        for (int descriptor : open_descriptors()) {
            if (std::find(before.begin(), before.end(), descriptor) != before.end()) continue;
            DWORD flags = 0;
            const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
            if (GetHandleInformation(handle, &flags)) inheritable.push_back((flags & HANDLE_FLAG_INHERIT) != 0);
        }
        return created;
    }
    std::vector<bool> inheritable;

private:
    static void ignore(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, std::uintptr_t) {}
    static std::vector<int> open_descriptors() {
        // The runtime reports an unused descriptor to its invalid-parameter handler.
        const _invalid_parameter_handler previous = _set_invalid_parameter_handler(&ignore);
        std::vector<int> open;
        for (int descriptor = 0; descriptor < 256; ++descriptor) {
            if (_get_osfhandle(descriptor) != -1) open.push_back(descriptor);
        }
        _set_invalid_parameter_handler(previous);
        return open;
    }
};
}  // namespace

TEST_F(RealWindowsStore, TheTemporaryFileIsNotInheritable) {
    InheritanceWatch files;
    const SettingsStore store(data, POLICY, files);
    store.save(Settings(link(), Layout(60, 10, 10)));
    EXPECT_EQ(files.inheritable, std::vector<bool>{false});
    EXPECT_TRUE(store.load().has_value());
}

}  // namespace pelmora::test
