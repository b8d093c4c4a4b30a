#pragma once

// Ctrl+Alt+O for the whole X11 screen.

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "desktop_overlay/x11/display.h"

namespace pelmora::x11 {

class Hotkey {
public:
    explicit Hotkey(const Display& display) : display_(display) {}

    // Grabs Ctrl+Alt+O on the root window, with Num Lock and Caps Lock on or off, so that its
    // presses come to this connection whichever window has the focus. False when another client
    // holds any of these grabs (or the server does not answer); what was grabbed is let go then.
    // True at once when the grabs are held already.
    bool grab();
    // Lets the grabs go; nothing to do when none are held. A grab the server refuses to let go
    // is the system failure "X11 hotkey removal failed (error " + code + ")".
    void release();
    bool grabbed() const { return !grabs_.empty(); }

    // Whether an event that came on the connection is a press of the hotkey: a real key press
    // (not one another client sent) that the grab brought. Holding the keys down gives one
    // press, not a series. Key releases of the hotkey are noted for that, never taken.
    bool is_press(const xcb_generic_event_t& event);

private:
    // Lets go of every grab held and waits for the server: the first error's code, or 0.
    std::uint8_t ungrab_all();
    struct Grab {
        xcb_keycode_t key;
        std::uint16_t modifiers;
    };

    const Display& display_;
    std::vector<Grab> grabs_;
    std::uint16_t wanted_ = 0;   // Control and Alt as this keyboard maps them
    std::uint16_t ignored_ = 0;  // the lock modifiers and the mouse buttons
    bool held_ = false;
    xcb_timestamp_t last_release_ = 0;
};

}  // namespace pelmora::x11
