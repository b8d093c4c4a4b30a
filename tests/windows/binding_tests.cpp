/*
 * Exercises how the table of Windows functions is filled and swapped, with a fake loader in place
 * of the real one. The fake answers loads and lookups with non-null dummies and logs them, so the
 * tests can check order, counts and cleanup. Naming a library or function as missing makes that
 * request fail, which drives the error path of the binding. The last test leaves loading aside and
 * checks which table api() serves while ScopedWinApi objects come and go.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop_overlay/windows/win32.h"

namespace pelmora::test {
namespace {

// Stands in for every entry whatever its real signature, so the tests may compare the bound
// pointers with null but must not call through them.
void PELMORA_WINAPI any_function() {}

// Hands out fake modules and functions and records what was asked, in order.
class FakeLoader : public detail::Loader {
public:
    // Logs the request before deciding its outcome, so a refused library still shows in events
    // while modules holds only those handed out.
    void* load(const wchar_t* library) override {
        std::string name;
        for (const wchar_t* c = library; *c != 0; ++c) {
            name += static_cast<char>(*c);
        }
        events.push_back("load " + name);
        if (name == missing_library) {
            return nullptr;
        }
        modules.push_back(name);
        return &modules;  // any non-null address will do
    }
    // Ignores the module, so the tests see the order of lookups but not which library each name
    // was sought in.
    detail::Proc find(void*, const char* name) override {
        lookups.push_back(name);
        return name == missing_function ? nullptr : &any_function;
    }
    // Every load returns the same address, so only the number of releases can be checked, not
    // which module was released.
    void release(void*) override { events.push_back("release"); }
    Dword last_error() override { return 127; }

    std::string missing_library;
    std::string missing_function;
    std::vector<std::string> events;
    std::vector<std::string> modules;
    std::vector<std::string> lookups;
};

TEST(BindingTest, LoadsTheLibrariesThenLooksUpEveryEntryInTableOrder) {
    FakeLoader loader;
    const WinApi table = detail::bind_table(loader);
    EXPECT_EQ(loader.events, (std::vector<std::string>{"load user32.dll", "load kernel32.dll", "load crypt32.dll"}));
    // 32-bit user32.dll does not export the Ptr names, so the expected lookups depend on the
    // pointer size of the build.
    const bool wide = sizeof(void*) == 8;
    EXPECT_EQ(loader.lookups, (std::vector<std::string>{"GetForegroundWindow",
                                                        "IsWindowVisible",
                                                        "IsIconic",
                                                        "GetAncestor",
                                                        "GetClassNameW",
                                                        "GetWindowThreadProcessId",
                                                        "GetClientRect",
                                                        "ClientToScreen",
                                                        "SetThreadDpiAwarenessContext",
                                                        wide ? "GetWindowLongPtrW" : "GetWindowLongW",
                                                        wide ? "SetWindowLongPtrW" : "SetWindowLongW",
                                                        "SetWindowPos",
                                                        "RegisterHotKey",
                                                        "UnregisterHotKey",
                                                        "OpenProcess",
                                                        "CloseHandle",
                                                        "QueryFullProcessImageNameW",
                                                        "LocalFree",
                                                        "CryptProtectData",
                                                        "CryptUnprotectData",
                                                        "GetLastError",
                                                        "SetLastError"}));
    EXPECT_NE(table.SetLastError, nullptr);
    EXPECT_NE(table.GetForegroundWindow, nullptr);
}

// A second get must not load again: the loader has still handed out 3 modules, not 6.
TEST(BindingTest, BindsOnceAndKeepsTheTable) {
    FakeLoader loader;
    detail::TableBinding binding;
    const WinApi& first = binding.get(loader);
    const WinApi& second = binding.get(loader);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(loader.modules.size(), 3u);
}

TEST(BindingTest, AFailedBindingKeepsNothingAndIsTriedAgain) {
    struct Case {
        std::string library;
        std::string function;
        std::size_t released;
    };
    // The last number counts the modules held when the failure comes: crypt32.dll is loaded third,
    // so its absence leaves 2 to release, while a missing function leaves all 3.
    for (const Case& c : {Case{"crypt32.dll", "", 2}, Case{"", "CryptUnprotectData", 3}, Case{"", "GetLastError", 3}}) {
        FakeLoader loader;
        loader.missing_library = c.library;
        loader.missing_function = c.function;
        detail::TableBinding binding;
        try {
            binding.get(loader);
            ADD_FAILURE() << "bound without " << c.library << c.function;
        } catch (const SystemError& e) {
            EXPECT_STREQ(e.what(), "Windows function binding failed (error 127)");
        }
        EXPECT_EQ(std::count(loader.events.begin(), loader.events.end(), "release"), c.released);

        // Clearing events drops the failed attempt's releases, so the checks below see the retry
        // alone.
        loader.missing_library.clear();
        loader.missing_function.clear();
        loader.events.clear();
        EXPECT_NE(binding.get(loader).CryptUnprotectData, nullptr);
        EXPECT_EQ(loader.events.front(), "load user32.dll") << "the retry starts from the beginning";
        EXPECT_EQ(std::count(loader.events.begin(), loader.events.end(), "release"), 0);
    }
}

Dword PELMORA_WINAPI last_error_five() { return 5; }

TEST(ScopedWinApiTest, InstalledTableServesApiAndScopesNest) {
    WinApi outer;
    outer.GetLastError = &last_error_five;
    {
        const ScopedWinApi scope(outer);
        EXPECT_EQ(api().GetLastError, &last_error_five);
        EXPECT_STREQ(error("hotkey removal").what(), "Windows hotkey removal failed (error 5)");
        {
            // The null entry read below shows that an inner table replaces the outer one whole,
            // with no gaps filled from it.
            const ScopedWinApi inner{WinApi{}};
            EXPECT_EQ(api().GetLastError, nullptr);
        }
        EXPECT_EQ(api().GetLastError, &last_error_five);
    }
#ifndef _WIN32
    // With both scopes ended and no system libraries to bind, api() has to throw instead of
    // serving an empty table.
    EXPECT_THROW(api(), SystemError);
#endif
}

}  // namespace
}  // namespace pelmora::test
