#pragma once

// A stand-in for the parts of Win32 that the desktop overlay's boundary calls, for machines
// without Windows. While a Win32StandIn lives, api() returns its table, and the table acts
// on a simulated desktop that tests set up and read back: windows, processes, hotkey
// reservations, the thread's DPI context and last-error value, and per-user data
// protection that really encrypts (AES-256-GCM, a key per simulated user).
//
// Any table function can be made to fail, once or always, with a chosen last-error code.
// Every call is recorded with its key arguments and the thread's DPI context at the time.
// Only one stand-in may live at a time; it is not thread-safe (the boundary is GUI-thread
// only).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_overlay/windows/win32.h"

namespace pelmora::standin {

// Last-error codes as Windows reports them.
inline constexpr Dword ERROR_ACCESS_DENIED = 5;
inline constexpr Dword ERROR_INVALID_HANDLE = 6;
inline constexpr Dword ERROR_INVALID_DATA = 13;
inline constexpr Dword ERROR_INVALID_PARAMETER = 87;
inline constexpr Dword ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr Dword ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr Dword ERROR_HOTKEY_ALREADY_REGISTERED = 1409;
inline constexpr Dword ERROR_INVALID_INDEX = 1413;
inline constexpr Dword ERROR_HOTKEY_NOT_REGISTERED = 1419;

// DPI awareness contexts (the pseudo-handle values).
inline constexpr std::intptr_t DPI_UNAWARE = -1;
inline constexpr std::intptr_t DPI_SYSTEM_AWARE = -2;
inline constexpr std::intptr_t DPI_PER_MONITOR_AWARE = -3;
inline constexpr std::intptr_t DPI_PER_MONITOR_AWARE_V2 = -4;
inline constexpr std::intptr_t DPI_UNAWARE_GDISCALED = -5;

struct Window {
    std::u16string class_name = u"Qt662QWindowIcon";
    bool visible = true;
    bool minimised = false;
    std::uintptr_t root = 0;  // top-level ancestor; 0 means the window itself
    Dword thread_id = 100;
    Dword process_id = 0;
    WinRect client{0, 0, 640, 480};  // physical pixels
    WinPoint screen_origin{0, 0};    // client (0, 0) on the screen, physical pixels
    int scale_percent = 100;         // the monitor's scale factor
    LongPtr ex_style = 0;
    bool destroyed = false;
};

struct Process {
    std::u16string image_path;        // Win32 form, e.g. u"C:\\Games\\app.exe"
    Dword allowed_access = 0x1FFFFF;  // what OpenProcess may be granted
};

struct Call {
    std::string function;
    std::vector<std::int64_t> args;  // key arguments, handles as integers
    std::intptr_t dpi_context;       // the thread's context when the call was made
};

struct WindowPosition {
    std::uintptr_t window;
    std::intptr_t insert_after;
    std::int32_t x, y, width, height;
    Dword flags;
    std::intptr_t dpi_context;
};

// A buffer given up: its size and whether every byte was zero at that moment.
struct Release {
    std::size_t size;
    bool zeroed;
};

enum class Times { once, always };

class Win32StandIn {
public:
    Win32StandIn();
    ~Win32StandIn();
    Win32StandIn(const Win32StandIn&) = delete;
    Win32StandIn& operator=(const Win32StandIn&) = delete;

    const WinApi& table() const;

    // Desktop.
    std::uintptr_t add_window(Window window);
    void add_window(std::uintptr_t handle, Window window);  // under a given handle, e.g. a real window's
    Window& window(std::uintptr_t handle);
    void set_foreground(std::uintptr_t handle);  // 0: nothing in front
    std::uintptr_t foreground() const;
    // Treats a handle it has never seen as an existing hidden window, as the native windows
    // that a real toolkit makes are to Windows.
    void adopt_unknown_windows(bool adopt);
    void add_process(Dword process_id, Process process);
    Process& process(Dword process_id);

    // Hotkeys: a reservation held by another application, and what this one holds.
    void hold_hotkey_elsewhere(Dword modifiers, Dword key);
    bool hotkey_registered(std::uintptr_t window, int id) const;

    // The thread's state.
    std::intptr_t dpi_context() const;
    void set_dpi_context(std::intptr_t context);
    Dword last_error() const;
    void set_last_error(Dword code);

    // The simulated Windows user whose key protects data.
    void set_user(const std::string& name);
    // Gives a user a known key, so that several processes can act as the same user.
    void set_user_key(const std::string& name, const std::array<unsigned char, 32>& key);

    // Makes a table function fail with `code`: the next call only, or every call.
    void fail(std::string_view function, Dword code, Times times = Times::once);

    // Observation.
    const std::vector<Call>& calls() const;
    std::vector<std::string> call_names(bool with_last_error = false) const;
    void clear_calls();
    std::size_t open_handles() const;
    std::size_t handles_opened() const;
    const std::vector<LongPtr>& styles_written() const;
    const std::vector<WindowPosition>& positions() const;
    // Private copies handed to the data protection functions, as they were freed; needs
    // the heap watch (win32_standin_heap_watch) linked into the executable.
    std::vector<Release> private_copy_releases() const;
    const std::vector<Release>& service_buffer_releases() const;
    std::size_t service_buffers_outstanding() const;
    // Counts the heap blocks freed from now on that still hold `text` somewhere in them (at
    // most 4096 bytes of text; needs the heap watch too): plaintext left behind in freed memory.
    void watch_freed_text(std::string_view text);
    std::size_t freed_blocks_holding_text() const;

    // Hooks: after each table call (may change the desktop), and on every SetWindowPos.
    void on_call(std::function<void(const Call&)> hook);
    void on_window_position(std::function<void(const WindowPosition&)> hook);

    struct State;

private:
    std::unique_ptr<State> state_;
    std::unique_ptr<ScopedWinApi> scope_;
};

// Called by the heap watch before memory goes back to the heap.
void heap_release(const void* memory) noexcept;

}  // namespace pelmora::standin
