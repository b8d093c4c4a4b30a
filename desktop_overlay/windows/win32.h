#pragma once

// The Windows boundary: the only code of the program that calls Win32.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "desktop_overlay/windows/rect.h"
#include "desktop_overlay/windows/win_api.h"
#include "desktop_overlay/windows/win_types.h"

namespace pelmora {

// The visible, not minimised, top-level foreground window of the simulator with its client
// area in physical pixels, or none. Fails only when Win32 is unavailable.
std::optional<Target> foreground_iracing();

// Makes the window a layered, click-through, non-activating tool window and puts it
// top-most at `rect` (physical pixels) without activating anything.
void place_overlay(std::uintptr_t hwnd, const Rect& rect);

// Reserves Ctrl+Alt+O for the window under `id`; false when it is taken.
bool register_hotkey(std::uintptr_t hwnd, int id = 1);
void unregister_hotkey(std::uintptr_t hwnd, int id = 1);

// Encrypts and decrypts for the current Windows user, never prompting.
std::vector<std::uint8_t> protect(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> data);

namespace detail {
std::vector<std::uint8_t> dpapi(std::span<const std::uint8_t> data, bool decrypt);

// Full path of a process's executable, or none when it cannot be opened or queried.
std::optional<std::u16string> process_path(const WinApi& table, Dword process_id);

// Overwrites memory in a way the compiler may not drop.
void secure_zero(void* data, std::size_t size) noexcept;
}  // namespace detail

}  // namespace pelmora
