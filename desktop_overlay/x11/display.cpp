/*
 * Checks a connection and gathers facts about it for later use: the root window, the
 * window-manager atoms and two extension flags. Requests go out in groups before their replies are
 * awaited, which saves round trips. A bad connection, a screen number out of range or missing
 * atoms throw; a missing extension does not.
 */
#include "desktop_overlay/x11/display.h"

#include <xcb/res.h>
#include <xcb/shape.h>

#include <cstring>

#include "desktop_overlay/failures.h"

namespace pelmora::x11 {

namespace {
constexpr char WM_STATE_NAME[] = "WM_STATE";

[[noreturn]] void unusable() { throw SystemError("X11 display unusable"); }

bool version_at_least(std::uint32_t major, std::uint32_t minor, std::uint32_t want_major, std::uint32_t want_minor) {
    // For a wanted 1.2, 2.0 passes on its major number and 1.1 fails on its minor one.
    return major > want_major || (major == want_major && minor >= want_minor);
}
}  // namespace

Display::Display(xcb_connection_t* connection, int screen) : connection_(connection), screen_(screen) {
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) unusable();
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // `rem` counts the screens still ahead, here all of them; with two screens, 0 and 1 pass.
    if (screen < 0 || screen >= screens.rem) unusable();
    for (int i = 0; i < screen; ++i) xcb_screen_next(&screens);
    root_ = screens.data->root;

    // Everything is asked at once; the versions need the extensions' opcodes, so they follow.
    xcb_prefetch_extension_data(connection, &xcb_res_id);
    xcb_prefetch_extension_data(connection, &xcb_shape_id);
    auto ewmh = std::make_unique<xcb_ewmh_connection_t>();
    xcb_intern_atom_cookie_t* atom_cookies = xcb_ewmh_init_atoms(connection, ewmh.get());
    const xcb_intern_atom_cookie_t wm_state_cookie =
        xcb_intern_atom(connection, 0, std::strlen(WM_STATE_NAME), WM_STATE_NAME);

    // This waits for the prefetched answer; the result belongs to xcb and must not be freed.
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(connection, &xcb_res_id);
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(connection, &xcb_shape_id);
    xcb_res_query_version_cookie_t res_cookie{};
    xcb_shape_query_version_cookie_t shape_cookie{};
    if (res != nullptr && res->present != 0) res_cookie = xcb_res_query_version(connection, 1, 2);
    if (shape != nullptr && shape->present != 0) shape_cookie = xcb_shape_query_version(connection);

    // On failure the helper has released what it allocated.
    if (xcb_ewmh_init_atoms_replies(ewmh.get(), atom_cookies, nullptr) != 0) ewmh_.reset(ewmh.release());
    const Reply<xcb_intern_atom_reply_t> wm_state(xcb_intern_atom_reply(connection, wm_state_cookie, nullptr));
    if (wm_state) wm_state_ = wm_state->atom;
    // A sequence of 0 marks a version request that was never sent, for which no reply may be
    // awaited.
    if (res_cookie.sequence != 0) {
        const Reply<xcb_res_query_version_reply_t> version(
            xcb_res_query_version_reply(connection, res_cookie, nullptr));
        client_ids_ = version && version_at_least(version->server_major, version->server_minor, 1, 2);
    }
    if (shape_cookie.sequence != 0) {
        const Reply<xcb_shape_query_version_reply_t> version(
            xcb_shape_query_version_reply(connection, shape_cookie, nullptr));
        input_shapes_ = version && version_at_least(version->major_version, version->minor_version, 1, 1);
    }
    if (!ewmh_ || wm_state_ == XCB_NONE) unusable();
}

// Only the screen number is wanted: ":0.1" gives 1, while ":0" and a name that cannot be parsed
// give 0. `host` is allocated by xcb, hence the free.
int screen_of_display_name(const char* name) {
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    const bool parsed = xcb_parse_display(name, &host, &display, &screen) != 0;
    std::free(host);
    return parsed ? screen : 0;
}

}  // namespace pelmora::x11
