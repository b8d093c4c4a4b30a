#include "desktop_overlay/windows/system_loader.h"

#include <cstddef>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// wincrypt.h needs the declarations of windows.h first.
#include <wincrypt.h>

namespace pelmora::detail {

// Our own declarations must match what the system's functions take and give.
static_assert(sizeof(Handle) == sizeof(HWND));
static_assert(sizeof(Bool) == sizeof(BOOL));
static_assert(sizeof(Dword) == sizeof(DWORD));
static_assert(sizeof(LongPtr) == sizeof(LONG_PTR));
static_assert(sizeof(Utf16) == sizeof(WCHAR));
static_assert(sizeof(WinRect) == sizeof(RECT) && offsetof(WinRect, bottom) == offsetof(RECT, bottom));
static_assert(sizeof(WinPoint) == sizeof(POINT) && offsetof(WinPoint, y) == offsetof(POINT, y));
static_assert(sizeof(DataBlob) == sizeof(DATA_BLOB) && offsetof(DataBlob, pbData) == offsetof(DATA_BLOB, pbData));

namespace {
class SystemLoader final : public Loader {
public:
    // Only the system directory: a DLL of the same name beside the program or in the
    // current directory must never stand in for user32, kernel32 or crypt32.
    void* load(const wchar_t* library) override {
        return ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    Proc find(void* module, const char* name) override {
        return reinterpret_cast<Proc>(::GetProcAddress(static_cast<HMODULE>(module), name));
    }
    void release(void* module) override { ::FreeLibrary(static_cast<HMODULE>(module)); }
    Dword last_error() override { return ::GetLastError(); }
};
}  // namespace

Loader& system_loader() {
    static SystemLoader loader;
    return loader;
}

}  // namespace pelmora::detail
