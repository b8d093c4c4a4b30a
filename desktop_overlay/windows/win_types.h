#pragma once

// Win32 data types and the table of Win32 functions the boundary calls. The types are our
// own, laid out as Win32 declares them, so that the rest of the unit never needs
// <windows.h> and the table can be filled by a stand-in on other systems.

#include <cstdint>

// Win32 functions use stdcall on 32-bit x86; everywhere else the platform's one convention.
#if defined(_WIN32) && !defined(_WIN64)
#define PELMORA_WINAPI __stdcall
#else
#define PELMORA_WINAPI
#endif

namespace pelmora {

using Handle = void*;           // HWND, HANDLE, HLOCAL, DPI_AWARENESS_CONTEXT
using Bool = std::int32_t;      // BOOL
using Dword = std::uint32_t;    // DWORD, UINT
using LongPtr = std::intptr_t;  // LONG_PTR
using Utf16 = char16_t;         // WCHAR

struct WinRect {  // RECT
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

struct WinPoint {  // POINT
    std::int32_t x;
    std::int32_t y;
};

struct DataBlob {  // DATA_BLOB
    Dword cbData;
    std::uint8_t* pbData;
};

// Every Win32 function the boundary calls, in binding order, as
// X(library, result type, name, (parameters)). On a 32-bit process the two window-long
// entries are bound to GetWindowLongW/SetWindowLongW, which take and return pointer-sized
// values there as well.
// clang-format off
#define PELMORA_WIN32_CALLS(X) \
    X(user32, Handle, GetForegroundWindow, ()) \
    X(user32, Bool, IsWindowVisible, (Handle window)) \
    X(user32, Bool, IsIconic, (Handle window)) \
    X(user32, Handle, GetAncestor, (Handle window, Dword flags)) \
    X(user32, std::int32_t, GetClassNameW, (Handle window, Utf16* buffer, std::int32_t length)) \
    X(user32, Dword, GetWindowThreadProcessId, (Handle window, Dword* process_id)) \
    X(user32, Bool, GetClientRect, (Handle window, WinRect* client)) \
    X(user32, Bool, ClientToScreen, (Handle window, WinPoint* point)) \
    X(user32, Handle, SetThreadDpiAwarenessContext, (Handle context)) \
    X(user32, LongPtr, GetWindowLongPtrW, (Handle window, std::int32_t index)) \
    X(user32, LongPtr, SetWindowLongPtrW, (Handle window, std::int32_t index, LongPtr value)) \
    X(user32, Bool, SetWindowPos, (Handle window, Handle insert_after, std::int32_t x, std::int32_t y, \
                                   std::int32_t width, std::int32_t height, Dword flags)) \
    X(user32, Bool, RegisterHotKey, (Handle window, std::int32_t id, Dword modifiers, Dword key)) \
    X(user32, Bool, UnregisterHotKey, (Handle window, std::int32_t id)) \
    X(kernel32, Handle, OpenProcess, (Dword access, Bool inherit, Dword process_id)) \
    X(kernel32, Bool, CloseHandle, (Handle object)) \
    X(kernel32, Bool, QueryFullProcessImageNameW, (Handle process, Dword flags, Utf16* buffer, Dword* size)) \
    X(kernel32, Handle, LocalFree, (Handle memory)) \
    X(crypt32, Bool, CryptProtectData, (DataBlob* in, const Utf16* description, DataBlob* entropy, \
                                        void* reserved, void* prompt, Dword flags, DataBlob* out)) \
    X(crypt32, Bool, CryptUnprotectData, (DataBlob* in, Utf16** description, DataBlob* entropy, \
                                          void* reserved, void* prompt, Dword flags, DataBlob* out))

// The thread's last-error value. These come last, so that a stand-in table carries its own
// simulated value, and they cannot fail.
#define PELMORA_WIN32_LAST_ERROR(X) \
    X(kernel32, Dword, GetLastError, ()) \
    X(kernel32, void, SetLastError, (Dword code))
// clang-format on

#define PELMORA_WIN32_FUNCTIONS(X) PELMORA_WIN32_CALLS(X) PELMORA_WIN32_LAST_ERROR(X)

// The table of Win32 functions: one member per entry of PELMORA_WIN32_FUNCTIONS, so that
// the binding, the stand-in and its record of calls all follow that one list.
struct WinApi {
#define PELMORA_WIN32_MEMBER(library, result, name, parameters) result(PELMORA_WINAPI* name) parameters = nullptr;
    PELMORA_WIN32_FUNCTIONS(PELMORA_WIN32_MEMBER)
#undef PELMORA_WIN32_MEMBER
};

// Values the boundary passes to Win32.
namespace win32 {
inline constexpr Dword ANCESTOR_ROOT = 2;                // GA_ROOT
inline constexpr std::int32_t EXTENDED_STYLE = -20;      // GWL_EXSTYLE
inline constexpr LongPtr STYLE_TRANSPARENT = 0x20;       // WS_EX_TRANSPARENT
inline constexpr LongPtr STYLE_TOOL_WINDOW = 0x80;       // WS_EX_TOOLWINDOW
inline constexpr LongPtr STYLE_LAYERED = 0x80000;        // WS_EX_LAYERED
inline constexpr LongPtr STYLE_NO_ACTIVATE = 0x8000000;  // WS_EX_NOACTIVATE
inline constexpr Dword POSITION_NO_ACTIVATE = 0x10;      // SWP_NOACTIVATE
inline constexpr Dword POSITION_FRAME_CHANGED = 0x20;    // SWP_FRAMECHANGED
inline constexpr Dword HOTKEY_ALT = 0x1;                 // MOD_ALT
inline constexpr Dword HOTKEY_CONTROL = 0x2;             // MOD_CONTROL
inline constexpr Dword HOTKEY_NO_REPEAT = 0x4000;        // MOD_NOREPEAT
inline constexpr Dword KEY_O = 0x4F;                     // VK_O
inline constexpr Dword PROCESS_LIMITED_QUERY = 0x1000;   // PROCESS_QUERY_LIMITED_INFORMATION
inline constexpr Dword PROTECT_NO_UI = 0x1;              // CRYPTPROTECT_UI_FORBIDDEN
inline constexpr std::intptr_t INSERT_TOPMOST = -1;      // HWND_TOPMOST
inline constexpr std::intptr_t DPI_PER_MONITOR_V2 = -4;  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
}  // namespace win32

}  // namespace pelmora
