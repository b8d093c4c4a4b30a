// The boundary against the system's own user32, kernel32 and crypt32 (run under Wine here).
// Where Wine answers differently from Windows, the test says so where it expects it.

#include <gtest/gtest.h>

#include "tests/windows/failure_text.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_overlay/windows/executable_name.h"
#include "desktop_overlay/windows/win32.h"

namespace pelmora::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr LONG_PTR OVERLAY_BITS = 0x80000 | 0x20 | 0x8000000 | 0x80;

using pelmora::test::failure_text;

// WORKAROUND(Wine 8): Wine 8 does not know the per-monitor v2 context; Wine 10 and Windows 10 1703 and later do.
bool per_monitor_v2_supported() {
    const WinApi& t = load_api();
    const Handle previous = t.SetThreadDpiAwarenessContext(reinterpret_cast<Handle>(std::intptr_t{-4}));
    // Null means the switch was refused and the thread's context is unchanged, so there is nothing
    // to restore.
    if (previous == nullptr) {
        return false;
    }
    // The probe must leave no trace; later calls on this thread would otherwise run per-monitor
    // aware.
    t.SetThreadDpiAwarenessContext(previous);
    return true;
}

// A table over the system's functions that records what the boundary asked for and, when
// told to, swaps the per-monitor v2 context for per-monitor v1, so that the steps inside the
// DPI guard can run against a Wine that refuses v2 as well.
// WORKAROUND(Wine 8): v2 is refused with error 87; Wine 10 accepts it and needs no swap.
struct Recorder {
    // The state is static because the table holds plain function pointers with no room for an
    // object. The wrappers call through this pointer, so table() has to run before they are used.
    static inline const WinApi* real = nullptr;
    static inline bool map_v2_to_v1 = false;
    static inline std::vector<std::intptr_t> contexts;
    static inline int opened = 0;
    static inline int closed = 0;
    static inline int style_writes = 0;
    static inline std::u16string path;

    static Handle WINAPI set_context(Handle context) {
        // Recorded before the swap, so the list shows -4 even where the system receives -3.
        contexts.push_back(reinterpret_cast<std::intptr_t>(context));
        if (map_v2_to_v1 && reinterpret_cast<std::intptr_t>(context) == -4) {
            context = reinterpret_cast<Handle>(std::intptr_t{-3});
        }
        return real->SetThreadDpiAwarenessContext(context);
    }
    static Handle WINAPI open_process(Dword access, Bool inherit, Dword id) {
        const Handle process = real->OpenProcess(access, inherit, id);
        // Counts only opens that gave a handle, as only those have to be closed; `opened` equal to
        // `closed` then means that no process handle was left open.
        opened += process != nullptr ? 1 : 0;
        return process;
    }
    static Bool WINAPI close_handle(Handle object) {
        ++closed;
        return real->CloseHandle(object);
    }
    static Bool WINAPI query_path(Handle process, Dword flags, Utf16* buffer, Dword* size) {
        const Bool done = real->QueryFullProcessImageNameW(process, flags, buffer, size);
        if (done != 0) {
            // On success the system has replaced the capacity in `size` with the length without
            // the terminator, so it must be read after the call.
            path.assign(buffer, *size);
        }
        return done;
    }
    static LongPtr WINAPI set_style(Handle window, std::int32_t index, LongPtr value) {
        ++style_writes;
        return real->SetWindowLongPtrW(window, index, value);
    }

    // Starts a fresh recording, because the static counters would otherwise carry over from the
    // previous test. The result is a copy of the system's table with five entries replaced; calls
    // through the other entries go straight to the system.
    static WinApi table(bool map_v2) {
        real = &load_api();
        map_v2_to_v1 = map_v2;
        contexts.clear();
        opened = closed = style_writes = 0;
        path.clear();
        WinApi t = *real;
        t.SetThreadDpiAwarenessContext = &set_context;
        t.OpenProcess = &open_process;
        t.CloseHandle = &close_handle;
        t.QueryFullProcessImageNameW = &query_path;
        t.SetWindowLongPtrW = &set_style;
        return t;
    }
};

LRESULT CALLBACK plain_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(window, message, wparam, lparam);
}

// A top-level window of this process, destroyed with the object unless already gone.
class OwnWindow {
public:
    explicit OwnWindow(DWORD ex_style = 0) {
        // A class name can be registered only once in a process, so the static keeps the atom for
        // later objects.
        static const ATOM atom = [] {
            WNDCLASSW c{};
            c.lpfnWndProc = plain_window_proc;
            c.hInstance = GetModuleHandleW(nullptr);
            c.lpszClassName = L"BoundaryTestWindow";
            return RegisterClassW(&c);
        }();
        EXPECT_NE(atom, 0);
        // Without WS_VISIBLE the window stays hidden until a test shows it, and WS_POPUP gives it
        // no caption or sizing frame.
        hwnd_ = CreateWindowExW(ex_style, L"BoundaryTestWindow", L"test", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
        EXPECT_NE(hwnd_, nullptr);
    }
    ~OwnWindow() {
        if (hwnd_ != nullptr) {
            DestroyWindow(hwnd_);
        }
    }
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(hwnd_); }
    // Clears the handle so that the destructor does not destroy it a second time. A test that
    // needs the old value must take id() first.
    void destroy() {
        DestroyWindow(hwnd_);
        hwnd_ = nullptr;
    }

private:
    HWND hwnd_ = nullptr;
};

TEST(WineBindingTest, BindsOnceForTheProcess) {
    const WinApi& first = api();
    EXPECT_EQ(&first, &api());
    EXPECT_EQ(&first, &load_api());
    EXPECT_EQ(reinterpret_cast<detail::Proc>(first.GetForegroundWindow),
              reinterpret_cast<detail::Proc>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetForegroundWindow")));
    SetLastError(0);
    EXPECT_EQ(first.GetLastError(), 0u);
    first.SetLastError(1400);
    EXPECT_EQ(GetLastError(), 1400u) << "the table's last error is the thread's";
    clear_error();
    EXPECT_EQ(GetLastError(), 0u);
}

TEST(WineDataProtectionTest, RoundTrips) {
    // The fixed seed makes the 65536-byte sample the same in every run. The short samples cover
    // empty data and embedded or trailing zeros, which would be lost if a length were taken from a
    // terminator.
    std::mt19937 generator(3);
    Bytes random(65536);
    std::generate(random.begin(), random.end(), [&] { return static_cast<std::uint8_t>(generator()); });
    for (const Bytes& plain : {Bytes{}, Bytes{0}, Bytes{'a', 0, 'b', 0, 0}, random}) {
        const Bytes sealed = protect(plain);
        EXPECT_FALSE(sealed.empty());
        EXPECT_EQ(unprotect(sealed), plain);
    }
}

TEST(WineDataProtectionTest, RefusedFormsFailWithTheCodeOnly) {
    // The pattern leaves room for nothing but a code, and its first digit excludes 0, so a failure
    // reported without a reason does not match.
    const std::regex form("Windows data protection failed \\(error [1-9][0-9]*\\)");
    const Bytes text{'n', 'o', 't', ' ', 'p', 'r', 'o', 't', 'e', 'c', 't', 'e', 'd'};
    EXPECT_TRUE(std::regex_match(failure_text([&] { unprotect(text); }), form));
    Bytes sealed = protect(text);
    // WORKAROUND(Wine): Wine checks only part of the form (changed bytes in some of its header fields go
    // unnoticed, where Windows refuses them), so change a byte of the signature at its end.
    sealed.back() ^= 0x01;
    EXPECT_TRUE(std::regex_match(failure_text([&] { unprotect(sealed); }), form));
}

TEST(WineHotkeyTest, ASecondRegistrationIsRefusedWithoutAFailure) {
    OwnWindow first;
    OwnWindow second;
    ASSERT_TRUE(register_hotkey(first.id()));
    // Both windows ask for the same keys, and a combination has one holder across the system, so
    // the second request gives false and not an exception.
    EXPECT_FALSE(register_hotkey(second.id()));
    unregister_hotkey(first.id());
    // ERROR_HOTKEY_NOT_REGISTERED, as on Windows.
    EXPECT_EQ(failure_text([&] { unregister_hotkey(first.id()); }), "Windows hotkey removal failed (error 1419)");
    EXPECT_TRUE(register_hotkey(second.id())) << "free again once released";
    // Released at the end because later tests register the same combination.
    unregister_hotkey(second.id());
}

void press(WORD key, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    ASSERT_EQ(SendInput(1, &input, sizeof(input)), 1u);
}

// WM_HOTKEY messages for `window` that arrive within half a second.
std::vector<WPARAM> hotkey_messages(HWND window) {
    std::vector<WPARAM> ids;
    // The loop runs for the full half second even after a hit, so that a surplus message is
    // counted as well.
    const ULONGLONG end = GetTickCount64() + 500;
    while (GetTickCount64() < end) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_HOTKEY && message.hwnd == window) {
                ids.push_back(message.wParam);
            }
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
    return ids;
}

bool running_on_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WineHotkeyTest, APressPostsOneMessageWithTheId) {
    OwnWindow window;
    ASSERT_TRUE(register_hotkey(window.id(), 1));
    // The modifiers stay down through both parts of the test. They are released at the end because
    // injected key state outlasts the test and would affect later input.
    press(VK_CONTROL, true);
    press(VK_MENU, true);
    press('O', true);
    press('O', false);
    EXPECT_EQ(hotkey_messages(window.hwnd()), (std::vector<WPARAM>{1}));

    // Held down: the key repeats without a release in between.
    press('O', true);
    press('O', true);
    press('O', true);
    press('O', false);
    press(VK_MENU, false);
    press(VK_CONTROL, false);
    // WORKAROUND(Wine): Wine ignores MOD_NOREPEAT and posts one message per repeat; Windows posts one.
    const std::size_t expected = running_on_wine() ? 3 : 1;
    EXPECT_EQ(hotkey_messages(window.hwnd()), std::vector<WPARAM>(expected, 1));
    unregister_hotkey(window.id(), 1);
}

TEST(WinePlacementTest, ADestroyedWindowFailsOnTheStyleRead) {
    OwnWindow window;
    // Read before destroy(), which sets the stored handle to null; a null one would be refused by
    // the handle check and never reach the style read.
    const std::uintptr_t gone = window.id();
    window.destroy();
    EXPECT_EQ(failure_text([&] { place_overlay(gone, Rect(0, 0, 10, 10)); }),
              "Windows window style read failed (error 1400)");
}

TEST(WinePlacementTest, StylesTheWindowAndPlacesItOrReportsTheDpiRefusal) {
    // The edge style has to survive the write. It also makes the previous style non-zero, so the
    // write's result cannot be mistaken for a failure because of a left-over error code.
    OwnWindow window(WS_EX_CLIENTEDGE);
    const Rect rect(-300, 40, 320, 200);
    const std::string result = failure_text([&] { place_overlay(window.id(), rect); });
    if (per_monitor_v2_supported()) {
        EXPECT_EQ(result, "no failure");
    } else {
        EXPECT_EQ(result, "Windows DPI context change failed (error 87)");
    }
    // The style is written before the placement, whatever became of it.
    EXPECT_EQ(GetWindowLongPtrW(window.hwnd(), GWL_EXSTYLE) & (OVERLAY_BITS | WS_EX_CLIENTEDGE),
              OVERLAY_BITS | WS_EX_CLIENTEDGE);
}

// WORKAROUND(Wine 10): adding WS_EX_LAYERED succeeds but leaves error 1400 as the thread's
// last error; over a previous style of 0 the write then reads as failed under the documented
// protocol (clear the error, a result of 0 with a non-zero error is a failure). Windows and
// Wine 8 leave the cleared value alone.
bool layered_write_leaves_an_error() {
    OwnWindow probe;
    SetLastError(0);
    const LONG_PTR previous = SetWindowLongPtrW(probe.hwnd(), GWL_EXSTYLE, WS_EX_LAYERED);
    // Fetched at once, since the style read that follows may replace it.
    const DWORD code = GetLastError();
    const bool written = (GetWindowLongPtrW(probe.hwnd(), GWL_EXSTYLE) & WS_EX_LAYERED) != 0;
    // All three must hold: the result of 0 is ambiguous, the code speaks of a failure, and the bit
    // is there nevertheless.
    return previous == 0 && code == ERROR_INVALID_WINDOW_HANDLE && written;
}

TEST(WinePlacementTest, PlacesTopMostWithoutActivating) {
    // The swap is asked for only where v2 is refused, so that the positioning step can be reached
    // on either kind of system.
    const ScopedWinApi recorded(Recorder::table(!per_monitor_v2_supported()));
    OwnWindow window;
    ShowWindow(window.hwnd(), SW_SHOWNOACTIVATE);
    // Taken after the window is shown, so that the later comparison measures the placements alone.
    const HWND active_before = GetActiveWindow();
    const std::string first = failure_text([&] { place_overlay(window.id(), Rect(-300, 40, 320, 200)); });
    if (layered_write_leaves_an_error()) {
        EXPECT_EQ(first, "Windows window style change failed (error 1400)");
        EXPECT_EQ(GetWindowLongPtrW(window.hwnd(), GWL_EXSTYLE) & OVERLAY_BITS, OVERLAY_BITS)
            << "the write itself took effect";
    } else {
        EXPECT_EQ(first, "no failure");
    }
    // Positions the window on either path: if the first call stopped at the style write, the bits
    // are in place by now, so this one makes no write and goes on to the DPI switch.
    place_overlay(window.id(), Rect(50, 60, 640, 360));

    RECT placed{};
    ASSERT_TRUE(GetWindowRect(window.hwnd(), &placed));
    EXPECT_EQ((std::vector<LONG>{placed.left, placed.top, placed.right - placed.left, placed.bottom - placed.top}),
              (std::vector<LONG>{50, 60, 640, 360}));
    EXPECT_TRUE(GetWindowLongPtrW(window.hwnd(), GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_EQ(Recorder::style_writes, 1) << "the second placement finds the style complete";
    EXPECT_EQ(GetActiveWindow(), active_before);
    EXPECT_NE(GetForegroundWindow(), window.hwnd());
}

// Starts the helper program beside this executable and ends it afterwards.
class Simulator {
public:
    Simulator() {
        std::wstring path(MAX_PATH, L'\0');
        path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
        // Keeps the folder with its separator and replaces the file name, so a test program at
        // C:\t\tests.exe starts C:\t\iracingsim64dx11.exe.
        path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"iracingsim64dx11.exe";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        if (!CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_)) {
            ADD_FAILURE() << "cannot start the helper, error " << GetLastError();
            // With `info_` still zero the destructor has nothing to end, and the null window stops
            // the test at its first assertion.
            return;
        }
        // Polls up to 200 times at 50 ms, about ten seconds, for the helper's window. After a
        // timeout the handle stays null, which the tests check before they go on.
        for (int i = 0; i < 200 && window_ == nullptr; ++i) {
            window_ = FindWindowW(L"SimWinClass", nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Simulator() {
        if (info_.hProcess != nullptr) {
            if (window_ != nullptr) {
                PostMessageW(window_, WM_CLOSE, 0, 0);
            }
            // Gives the helper five seconds for an orderly exit, then ends it by force. Without
            // the wait, the next Simulator could find the old window, as it searches by class
            // alone.
            if (WaitForSingleObject(info_.hProcess, 5000) != WAIT_OBJECT_0) {
                TerminateProcess(info_.hProcess, 1);
            }
            CloseHandle(info_.hProcess);
            CloseHandle(info_.hThread);
        }
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    HWND window() const { return window_; }
    DWORD process_id() const { return info_.dwProcessId; }
    // A request for the foreground can be refused or take effect later, so it is repeated for
    // about five seconds, 100 rounds of 50 ms.
    bool bring_to_front() const {
        for (int i = 0; i < 100; ++i) {
            if (GetForegroundWindow() == window_) {
                return true;
            }
            SetForegroundWindow(window_);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    PROCESS_INFORMATION info_{};
    HWND window_ = nullptr;
};

TEST(WineDetectionTest, FindsTheSimulatorByClassAndExecutable) {
    Simulator sim;
    ASSERT_NE(sim.window(), nullptr);
    ASSERT_TRUE(sim.bring_to_front());

    const std::optional<std::u16string> path = detail::process_path(load_api(), sim.process_id());
    ASSERT_TRUE(path);
    EXPECT_EQ(detail::last_path_component(*path), u"iracingsim64dx11.exe");

    {
        // v2 is passed on unchanged here, so that a system which refuses it shows how the refusal
        // ends: as an empty result.
        const ScopedWinApi recorded(Recorder::table(false));
        const std::optional<Target> found = foreground_iracing();
        // Reaching the DPI switch means the class and the executable both matched.
        EXPECT_EQ(Recorder::contexts.front(), -4);
        EXPECT_TRUE(detail::is_simulator_executable(Recorder::path));
        EXPECT_EQ(Recorder::opened, 1);
        EXPECT_EQ(Recorder::closed, 1);
        EXPECT_EQ(found.has_value(), per_monitor_v2_supported()) << "a refused DPI switch gives none";
    }
    {
        const ScopedWinApi recorded(Recorder::table(!per_monitor_v2_supported()));
        // The expected target is measured directly: a client rectangle starts at 0, 0, so its
        // right and bottom are the width and height, and ClientToScreen supplies the position.
        RECT client{};
        ASSERT_TRUE(GetClientRect(sim.window(), &client));
        POINT origin{0, 0};
        ASSERT_TRUE(ClientToScreen(sim.window(), &origin));
        EXPECT_EQ(foreground_iracing(), (Target{reinterpret_cast<std::uintptr_t>(sim.window()),
                                                Rect(origin.x, origin.y, client.right, client.bottom)}));
        EXPECT_EQ(Recorder::closed, Recorder::opened);

        // A minimised simulator still runs and keeps its window, but must give no target.
        ShowWindow(sim.window(), SW_MINIMIZE);
        EXPECT_EQ(foreground_iracing(), std::nullopt);
    }
}

TEST(WineDetectionTest, AnotherWindowInFrontGivesNone) {
    Simulator sim;
    ASSERT_NE(sim.window(), nullptr);
    OwnWindow mine;
    ShowWindow(mine.hwnd(), SW_SHOW);
    SetForegroundWindow(mine.hwnd());
    const ScopedWinApi recorded(Recorder::table(!per_monitor_v2_supported()));
    EXPECT_EQ(foreground_iracing(), std::nullopt);
    // The window in front has another class, which is enough to rule it out before a process is
    // opened.
    EXPECT_EQ(Recorder::opened, 0);
}

}  // namespace
}  // namespace pelmora::test
