/*
 * Turns a window into the overlay, lays it over a given rectangle, and sets or removes its global
 * hotkey. Each function validates the handle before using it. A refused hotkey is an ordinary
 * false, while other failures are thrown.
 */
#include "desktop_overlay/windows/win32.h"

namespace pelmora {

namespace {
constexpr LongPtr OVERLAY_STYLE =
    win32::STYLE_LAYERED | win32::STYLE_TRANSPARENT | win32::STYLE_NO_ACTIVATE | win32::STYLE_TOOL_WINDOW;
constexpr Dword HOTKEY_MODIFIERS = win32::HOTKEY_ALT | win32::HOTKEY_CONTROL | win32::HOTKEY_NO_REPEAT;

Handle window_handle(std::uintptr_t hwnd) { return reinterpret_cast<Handle>(hwnd); }
}  // namespace

void place_overlay(std::uintptr_t hwnd, const Rect& rect) {
    const WinApi& t = api();
    validate_handle(hwnd);
    const Handle window = window_handle(hwnd);

    // A style of 0 is valid, so only a 0 with a fresh last-error value is a failure.
    clear_error(t);
    const LongPtr style = t.GetWindowLongPtrW(window, win32::EXTENDED_STYLE);
    if (style == 0 && t.GetLastError() != 0) {
        throw error(t, "window style read");
    }
    // Adding bits keeps the styles the window already has, and a window that has them all skips
    // the write.
    const LongPtr wanted = style | OVERLAY_STYLE;
    if (wanted != style) {
        clear_error(t);
        const LongPtr previous = t.SetWindowLongPtrW(window, win32::EXTENDED_STYLE, wanted);
        // The call returns the former style, which may itself be 0, hence the same last-error test
        // as for the read.
        if (previous == 0 && t.GetLastError() != 0) {
            throw error(t, "window style change");
        }
    }

    // Stays in force until the function returns, so the rectangle below is taken in physical
    // pixels, as detection measured it.
    const PhysicalCoordinates physical(t);
    if (t.SetWindowPos(window, reinterpret_cast<Handle>(win32::INSERT_TOPMOST), rect.x(), rect.y(), rect.width(),
                       rect.height(), win32::POSITION_NO_ACTIVATE | win32::POSITION_FRAME_CHANGED) == 0) {
        throw error(t, "overlay placement");
    }
}

bool register_hotkey(std::uintptr_t hwnd, int id) {
    const WinApi& t = api();
    validate_handle(hwnd);
    // Fails, for example, when another program already holds the combination.
    return t.RegisterHotKey(window_handle(hwnd), id, HOTKEY_MODIFIERS, win32::KEY_O) != 0;
}

void unregister_hotkey(std::uintptr_t hwnd, int id) {
    const WinApi& t = api();
    validate_handle(hwnd);
    if (t.UnregisterHotKey(window_handle(hwnd), id) == 0) {
        throw error(t, "hotkey removal");
    }
}

}  // namespace pelmora
