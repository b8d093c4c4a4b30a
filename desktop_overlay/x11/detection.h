#pragma once

// The simulator's window on an X11 desktop, where it runs under Wine or Proton.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "desktop_overlay/windows/rect.h"
#include "desktop_overlay/x11/display.h"

namespace pelmora::x11 {

// The simulator's executable as Wine names its windows' WM_CLASS: lower-cased.
inline constexpr std::string_view SIMULATOR_WINDOW_CLASS = "iracingsim64dx11.exe";

// Finds the simulator in front, reading only: it never changes a window, sends an event or
// selects events on anybody's window.
class SimulatorFinder {
public:
    explicit SimulatorFinder(const Display& display) : display_(display) {}

    // The active window (`_NET_ACTIVE_WINDOW`) when it is the simulator's viewable, not
    // minimised main window, with its client area in physical pixels (the window's own
    // geometry, translated to the root); none otherwise, and whenever the server does not
    // answer. The simulator carries two marks: WM_CLASS "iracingsim64dx11.exe" (its first
    // field) and a client process, as the server knows it, started as that executable. Its main
    // window is transient for no other and of the normal type, so its dialogs do not count.
    // Two round trips: the active window, then everything else at once, the state read again
    // after the geometry. A third, once, when a window's client changed since it was last seen.
    std::optional<Target> foreground_simulator();

    // How many windows' marks are kept.
    std::size_t known_windows() const { return known_.size(); }

private:
    // What cannot change for a window while the same process's client owns it: its class and
    // its process's executable, told by the marks.
    struct Identity {
        xcb_window_t window;
        std::uint32_t pid;
        bool simulator;
    };

    const Identity* known(xcb_window_t window) const;
    void remember(const Identity& identity);

    const Display& display_;
    std::vector<Identity> known_;  // oldest first
};

}  // namespace pelmora::x11
