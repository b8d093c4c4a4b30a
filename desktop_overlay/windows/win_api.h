#pragma once

// Access to Win32: the binding table, the one error form of a failed call, the thread's
// last-error value, the physical-pixel DPI guard and the check of native window handles.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/windows/rect.h"
#include "desktop_overlay/windows/win_types.h"

namespace pelmora {

inline constexpr std::string_view WINDOWS_REQUIRED = "The desktop overlay requires Windows";

// The binding table in use: a table installed by ScopedWinApi if one lives, otherwise the
// system's, bound on first use (on Windows only; elsewhere SystemError WINDOWS_REQUIRED).
const WinApi& api();

// Binds user32, kernel32 and crypt32 once per process and returns that table ever after.
// A failed binding keeps nothing and is tried again on the next call.
const WinApi& load_api();

// The system failure of a failed Win32 call: "Windows <operation> failed (error <code>)",
// the code being the thread's last-error value, read at once.
SystemError error(std::string_view operation);
SystemError error(const WinApi& table, std::string_view operation);

// Sets the thread's last-error value to 0.
void clear_error();
void clear_error(const WinApi& table);

// Installs a table for the lifetime of this object; api() returns it on every system.
// Scopes nest: the previous table comes back when this one ends.
class ScopedWinApi {
public:
    explicit ScopedWinApi(const WinApi& table);
    ~ScopedWinApi();
    ScopedWinApi(const ScopedWinApi&) = delete;
    ScopedWinApi& operator=(const ScopedWinApi&) = delete;

private:
    WinApi table_;
    const WinApi* previous_;
};

// Switches the calling thread to per-monitor DPI awareness (v2) for its lifetime, so that
// rectangles, points and positions are in physical pixels, and restores the previous
// context however the scope is left. A failure raised inside must be built (and so its
// error code read) before it is thrown, which `throw error(...)` does: the restore runs
// during unwinding, after the code was taken.
class PhysicalCoordinates {
public:
    explicit PhysicalCoordinates(const WinApi& table);  // SystemError "DPI context change"
    ~PhysicalCoordinates();
    PhysicalCoordinates(const PhysicalCoordinates&) = delete;
    PhysicalCoordinates& operator=(const PhysicalCoordinates&) = delete;

private:
    const WinApi& table_;
    Handle previous_;
};

namespace detail {
[[noreturn]] void invalid_handle();

// How the table is bound; the system's loader uses LoadLibraryExW (system directory only)
// and GetProcAddress.
using Proc = void (*)();
class Loader {
public:
    virtual ~Loader() = default;
    virtual void* load(const wchar_t* library) = 0;         // null on failure
    virtual Proc find(void* module, const char* name) = 0;  // null on failure
    virtual void release(void* module) = 0;
    virtual Dword last_error() = 0;
};

// Loads the three libraries in order, then looks up every entry in table order. Throws
// SystemError "Windows function binding failed (error N)" and releases what it loaded.
WinApi bind_table(Loader& loader);

// Keeps the first successfully bound table for good; a failure keeps nothing.
class TableBinding {
public:
    const WinApi& get(Loader& loader);

private:
    std::unique_ptr<const WinApi> table_;
};
}  // namespace detail

// A native window handle must be an integer (not a bool) with 0 < handle < 2^pointer-bits.
template <detail::ExactInteger T>
void validate_handle(T handle) {
    if (std::cmp_less_equal(handle, 0) || !std::in_range<std::uintptr_t>(handle)) {
        detail::invalid_handle();
    }
}
void validate_handle(bool) = delete;

}  // namespace pelmora
