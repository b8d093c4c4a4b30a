/*
 * Finds the simulator's window while it is in front and reports its handle and client rectangle.
 * foreground_iracing runs a chain of tests, from window state through window class to the
 * executable of the owning process, and the first that fails gives none. The rectangle is measured
 * last, and the window's state is then tested again, because the user may have switched away or
 * minimised it meanwhile.
 */
#include <array>
#include <string>

#include "desktop_overlay/windows/executable_name.h"
#include "desktop_overlay/windows/win32.h"

namespace pelmora {

namespace {
constexpr std::u16string_view SIMULATOR_CLASS = u"SimWinClass";
// A longer class name arrives cut off, which still cannot equal the 11 characters of
// SIMULATOR_CLASS.
constexpr std::int32_t CLASS_BUFFER = 256;
// Room for the longest path Windows supports, about 32767 characters, and its NUL.
constexpr Dword PATH_BUFFER = 32768;

std::u16string_view up_to_nul(const Utf16* text, std::size_t capacity) {
    const std::u16string_view all(text, capacity);
    // Without a NUL, find gives npos and substr keeps the whole buffer.
    return all.substr(0, all.find(u'\0'));
}

bool in_front(const WinApi& t, Handle window) {
    return t.GetForegroundWindow() == window && t.IsWindowVisible(window) != 0 && t.IsIconic(window) == 0;
}

// The client area's screen rectangle, read inside the DPI guard; none when it cannot be
// read, the DPI switch fails or the area is no valid Rect.
std::optional<Rect> client_area(const WinApi& t, Handle window) {
    try {
        // Needs a name to live until the end of the block; both reads below must happen under it.
        const PhysicalCoordinates physical(t);
        WinRect client{};
        if (t.GetClientRect(window, &client) == 0) {
            return std::nullopt;
        }
        WinPoint origin{client.left, client.top};
        if (t.ClientToScreen(window, &origin) == 0) {
            return std::nullopt;
        }
        // Widening before the subtraction keeps extreme coordinates from overflowing 32 bits.
        return Rect(origin.x, origin.y, std::int64_t{client.right} - client.left,
                    std::int64_t{client.bottom} - client.top);
    } catch (const SystemError&) {
        return std::nullopt;
    } catch (const InvalidValueError&) {
        return std::nullopt;
    }
}
}  // namespace

std::optional<std::u16string> detail::process_path(const WinApi& t, Dword process_id) {
    const Handle process = t.OpenProcess(win32::PROCESS_LIMITED_QUERY, 0, process_id);
    if (process == nullptr) {
        return std::nullopt;
    }
    struct Closer {
        const WinApi& t;
        Handle process;
        // Closes the process handle on each way out below, the failed query included.
        ~Closer() { t.CloseHandle(process); }
    } closer{t, process};

    std::u16string buffer(PATH_BUFFER, u'\0');
    Dword size = PATH_BUFFER;
    if (t.QueryFullProcessImageNameW(process, 0, buffer.data(), &size) == 0) {
        return std::nullopt;
    }
    return std::u16string(up_to_nul(buffer.data(), buffer.size()));
}

std::optional<Target> foreground_iracing() {
    const WinApi& t = api();
    const Handle window = t.GetForegroundWindow();
    // A child window has another window as its root, so the last test admits top-level windows
    // only.
    if (window == nullptr || t.IsWindowVisible(window) == 0 || t.IsIconic(window) != 0 ||
        t.GetAncestor(window, win32::ANCESTOR_ROOT) != window) {
        return std::nullopt;
    }

    std::array<Utf16, CLASS_BUFFER> class_name{};
    if (t.GetClassNameW(window, class_name.data(), CLASS_BUFFER) == 0 ||
        up_to_nul(class_name.data(), class_name.size()) != SIMULATOR_CLASS) {
        return std::nullopt;
    }

    Dword process_id = 0;
    if (t.GetWindowThreadProcessId(window, &process_id) == 0 || process_id == 0) {
        return std::nullopt;
    }
    const std::optional<std::u16string> path = detail::process_path(t, process_id);
    if (!path || path->empty() || !detail::is_simulator_executable(*path)) {
        return std::nullopt;
    }

    const std::optional<Rect> rect = client_area(t, window);
    if (!rect || !in_front(t, window)) {
        return std::nullopt;
    }
    return Target{reinterpret_cast<std::uintptr_t>(window), *rect};
}

}  // namespace pelmora
