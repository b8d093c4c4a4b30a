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

// One entry per Win32 function, in binding order. On a 32-bit process the two window-long
// entries hold GetWindowLongW/SetWindowLongW, which take and return pointer-sized values
// there as well. GetLastError/SetLastError come last so that a stand-in table carries its
// own simulated last-error value.
struct WinApi {
    // user32
    Handle(PELMORA_WINAPI* GetForegroundWindow)() = nullptr;
    Bool(PELMORA_WINAPI* IsWindowVisible)(Handle window) = nullptr;
    Bool(PELMORA_WINAPI* IsIconic)(Handle window) = nullptr;
    Handle(PELMORA_WINAPI* GetAncestor)(Handle window, Dword flags) = nullptr;
    std::int32_t(PELMORA_WINAPI* GetClassNameW)(Handle window, Utf16* buffer, std::int32_t length) = nullptr;
    Dword(PELMORA_WINAPI* GetWindowThreadProcessId)(Handle window, Dword* process_id) = nullptr;
    Bool(PELMORA_WINAPI* GetClientRect)(Handle window, WinRect* client) = nullptr;
    Bool(PELMORA_WINAPI* ClientToScreen)(Handle window, WinPoint* point) = nullptr;
    Handle(PELMORA_WINAPI* SetThreadDpiAwarenessContext)(Handle context) = nullptr;
    LongPtr(PELMORA_WINAPI* GetWindowLongPtrW)(Handle window, std::int32_t index) = nullptr;
    LongPtr(PELMORA_WINAPI* SetWindowLongPtrW)(Handle window, std::int32_t index, LongPtr value) = nullptr;
    Bool(PELMORA_WINAPI* SetWindowPos)(Handle window, Handle insert_after, std::int32_t x, std::int32_t y,
                                       std::int32_t width, std::int32_t height, Dword flags) = nullptr;
    Bool(PELMORA_WINAPI* RegisterHotKey)(Handle window, std::int32_t id, Dword modifiers, Dword key) = nullptr;
    Bool(PELMORA_WINAPI* UnregisterHotKey)(Handle window, std::int32_t id) = nullptr;
    // kernel32
    Handle(PELMORA_WINAPI* OpenProcess)(Dword access, Bool inherit, Dword process_id) = nullptr;
    Bool(PELMORA_WINAPI* CloseHandle)(Handle object) = nullptr;
    Bool(PELMORA_WINAPI* QueryFullProcessImageNameW)(Handle process, Dword flags, Utf16* buffer, Dword* size) = nullptr;
    Handle(PELMORA_WINAPI* LocalFree)(Handle memory) = nullptr;
    // crypt32
    Bool(PELMORA_WINAPI* CryptProtectData)(DataBlob* in, const Utf16* description, DataBlob* entropy, void* reserved,
                                           void* prompt, Dword flags, DataBlob* out) = nullptr;
    Bool(PELMORA_WINAPI* CryptUnprotectData)(DataBlob* in, Utf16** description, DataBlob* entropy, void* reserved,
                                             void* prompt, Dword flags, DataBlob* out) = nullptr;
    // kernel32, the thread's last-error value
    Dword(PELMORA_WINAPI* GetLastError)() = nullptr;
    void(PELMORA_WINAPI* SetLastError)(Dword code) = nullptr;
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
