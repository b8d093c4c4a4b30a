#pragma once

// The X connection the room works on, handed in by its owner (the program hands in Qt's own),
// with the screen the overlay lives on and the atoms the room reads.

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <memory>

namespace pelmora::x11 {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
// A reply or error of xcb, which the caller frees.
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct WipeEwmh {
    void operator()(xcb_ewmh_connection_t* ewmh) const {
        xcb_ewmh_connection_wipe(ewmh);
        delete ewmh;
    }
};

class Display {
public:
    // Interns the atoms and asks for the extensions in one round trip. A connection in error or
    // a screen it does not have is the system failure "X11 display unusable".
    Display(xcb_connection_t* connection, int screen);
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return root_; }
    int screen() const { return screen_; }
    // The EWMH atoms; not const, as the helpers of xcb-ewmh take it so.
    xcb_ewmh_connection_t* ewmh() const { return ewmh_.get(); }
    // ICCCM's WM_STATE, which EWMH leaves out.
    xcb_atom_t wm_state() const { return wm_state_; }
    // X-Resource 1.2, which tells the process of a window's client as the server knows it.
    bool client_ids() const { return client_ids_; }
    // SHAPE 1.1, which gives a window an input region of its own.
    bool input_shapes() const { return input_shapes_; }
    // Whether the connection still works; once broken, it stays so.
    bool usable() const { return xcb_connection_has_error(connection_) == 0; }

private:
    xcb_connection_t* connection_;
    int screen_;
    xcb_window_t root_ = XCB_NONE;
    std::unique_ptr<xcb_ewmh_connection_t, WipeEwmh> ewmh_;
    xcb_atom_t wm_state_ = XCB_NONE;
    bool client_ids_ = false;
    bool input_shapes_ = false;
};

// The screen a display name (or, for none, DISPLAY) points at: ":1.2" is screen 2.
int screen_of_display_name(const char* name);

}  // namespace pelmora::x11
