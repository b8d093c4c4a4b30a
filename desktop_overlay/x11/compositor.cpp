/*
 * Asks which window owns the screen's compositor selection; an unusable display, a failed reply
 * and an unowned selection all come out as false.
 */
#include "desktop_overlay/x11/compositor.h"

namespace pelmora::x11 {

bool compositor_running(const Display& display) {
    if (!display.usable()) return false;
    xcb_ewmh_connection_t* ewmh = display.ewmh();
    xcb_window_t owner = XCB_NONE;
    const xcb_get_selection_owner_cookie_t cookie = xcb_ewmh_get_wm_cm_owner(ewmh, display.screen());
    return xcb_ewmh_get_wm_cm_owner_reply(ewmh, cookie, &owner, nullptr) != 0 && owner != XCB_NONE;
}

}  // namespace pelmora::x11
