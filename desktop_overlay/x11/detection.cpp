/*
 * Decides whether the active X11 window is the simulator's main window and, if so, returns its
 * handle and client area. It first reads the active window from the root, then sends the questions
 * about that window in one batch and collects the replies before it judges them. The costly marks,
 * class and executable, are kept per window and client process, so a window seen before is settled
 * by its process id. The state and the active window are asked for again after the geometry, and a
 * window that is no longer shown or active gives none.
 */
#include "desktop_overlay/x11/detection.h"

#include <xcb/res.h>

#include <algorithm>
#include <string_view>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/windows/executable_name.h"
#include "desktop_overlay/x11/process.h"

namespace pelmora::x11 {

namespace {
// Windows whose marks are kept; the oldest goes first. A desktop seldom has more in turn.
constexpr std::size_t KNOWN_WINDOWS = 32;
constexpr std::uint32_t ICONIC_STATE = 3;      // ICCCM WM_STATE
constexpr std::uint32_t PROPERTY_LONGS = 256;  // 1 KiB of a property: more than any mark needs

using PropertyReply = Reply<xcb_get_property_reply_t>;

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
    return xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, PROPERTY_LONGS);
}

PropertyReply property(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    return PropertyReply(xcb_get_property_reply(c, cookie, nullptr));
}

// The 32-bit values of a property; empty when it is absent or of another format.
std::vector<std::uint32_t> longs(const PropertyReply& reply) {
    if (!reply || reply->format != 32) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes, so two 32-bit values come as 8, and 8 / 4 gives 2.
    return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

// The window a root's `_NET_ACTIVE_WINDOW` names; none for no window.
std::optional<xcb_window_t> active_window(const PropertyReply& reply) {
    if (!reply || reply->type != XCB_ATOM_WINDOW) return std::nullopt;
    const std::vector<std::uint32_t> values = longs(reply);
    if (values.empty() || values[0] == XCB_NONE) return std::nullopt;
    return values[0];
}

// The first field of WM_CLASS (the instance name).
std::optional<std::string_view> class_instance(const PropertyReply& reply) {
    if (!reply || reply->type != XCB_ATOM_STRING || reply->format != 8) return std::nullopt;
    // The result points into `reply`, which must stay alive as long as the view is used.
    const std::string_view value(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                 static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    // WM_CLASS is two strings, each ended by a null byte; the text up to the first one is the
    // instance, and a value without one is refused.
    const std::size_t end = value.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    return value.substr(0, end);
}

// The process of a window's client as the server knows it.
std::optional<std::uint32_t> client_pid(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie) {
    const Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(c, cookie, nullptr));
    if (!reply) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) == 1) {
            return *xcb_res_client_id_value_value(it.data);
        }
    }
    return std::nullopt;
}

// Whether a window is on the screen and not minimised, asked in one go.
struct ShownQuestion {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t wm_state;
    xcb_get_property_cookie_t net_state;
};

ShownQuestion ask_shown(const Display& display, xcb_window_t window) {
    xcb_connection_t* c = display.connection();
    return {xcb_get_window_attributes(c, window), ask_property(c, window, display.wm_state()),
            ask_property(c, window, display.ewmh()->_NET_WM_STATE)};
}

bool shown(const Display& display, const ShownQuestion& question) {
    xcb_connection_t* c = display.connection();
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, question.attributes, nullptr));
    const std::vector<std::uint32_t> wm_state = longs(property(c, question.wm_state));
    const std::vector<std::uint32_t> net_state = longs(property(c, question.net_state));
    const bool iconic = !wm_state.empty() && wm_state[0] == ICONIC_STATE;
    const bool hidden =
        std::find(net_state.begin(), net_state.end(), display.ewmh()->_NET_WM_STATE_HIDDEN) != net_state.end();
    // Viewable means that the window and its ancestors are mapped; a window manager may keep a
    // minimised window mapped, hence the two other tests.
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !iconic && !hidden;
}

// A main window is transient for no other, and of the normal type (the default for such a window).
bool main_window(const Display& display, const PropertyReply& transient, const PropertyReply& type) {
    const std::vector<std::uint32_t> owner = longs(transient);
    if (!owner.empty() && owner[0] != XCB_NONE) return false;
    const std::vector<std::uint32_t> types = longs(type);
    // Without a type property the window passes as normal; otherwise the first listed type
    // decides.
    return types.empty() || types[0] == display.ewmh()->_NET_WM_WINDOW_TYPE_NORMAL;
}

bool runs_simulator(std::uint32_t pid) {
    const std::optional<std::u16string> path = command_path(pid);
    return path && detail::is_simulator_executable(*path);
}
}  // namespace

std::optional<Target> SimulatorFinder::foreground_simulator() {
    // Without client ids the server cannot name the process, and half of the marks would be
    // missing.
    if (!display_.usable() || !display_.client_ids()) return std::nullopt;
    xcb_connection_t* c = display_.connection();
    xcb_ewmh_connection_t* ewmh = display_.ewmh();
    const auto ask_active = [&] { return ask_property(c, display_.root(), ewmh->_NET_ACTIVE_WINDOW); };

    const std::optional<xcb_window_t> active = active_window(property(c, ask_active()));
    if (!active || *active == display_.root()) return std::nullopt;
    const xcb_window_t window = *active;
    // Points into `known_`, so it must not be used after `remember` has changed the vector.
    const Identity* identity = known(window);

    // All at once, in the order the server answers them: state, marks, geometry, then the state
    // again, so that a window that changed while it was read does not count.
    const ShownQuestion shown_before = ask_shown(display_, window);
    const xcb_get_property_cookie_t transient_cookie = ask_property(c, window, XCB_ATOM_WM_TRANSIENT_FOR);
    const xcb_get_property_cookie_t type_cookie = ask_property(c, window, ewmh->_NET_WM_WINDOW_TYPE);
    const xcb_res_client_id_spec_t client{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    const xcb_res_query_client_ids_cookie_t client_cookie = xcb_res_query_client_ids(c, 1, &client);
    std::optional<xcb_get_property_cookie_t> class_cookie;
    // The class is asked for here only if the window has no entry yet; a known one needs it again
    // only when its process id differs.
    if (identity == nullptr) class_cookie = ask_property(c, window, XCB_ATOM_WM_CLASS);
    const xcb_get_geometry_cookie_t geometry_cookie = xcb_get_geometry(c, window);
    // The geometry's own position is relative to the parent, often a window manager's frame, so
    // the window's corner 0,0 is translated to the root instead.
    const xcb_translate_coordinates_cookie_t origin_cookie =
        xcb_translate_coordinates(c, window, display_.root(), 0, 0);
    const xcb_get_property_cookie_t active_after_cookie = ask_active();
    const ShownQuestion shown_after = ask_shown(display_, window);

    // From here each reply is taken before the next return, so that none is left waiting in the
    // connection.
    const bool was_shown = shown(display_, shown_before);
    const PropertyReply transient = property(c, transient_cookie);
    const PropertyReply type = property(c, type_cookie);
    const std::optional<std::uint32_t> pid = client_pid(c, client_cookie);
    const PropertyReply class_reply = class_cookie ? property(c, *class_cookie) : PropertyReply();
    const Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometry_cookie, nullptr));
    const Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, origin_cookie, nullptr));
    const std::optional<xcb_window_t> active_after = active_window(property(c, active_after_cookie));
    const bool still_shown = shown(display_, shown_after);

    if (!was_shown || !main_window(display_, transient, type) || !pid) return std::nullopt;
    bool simulator = false;
    // Window ids can be reused after a client ends, so the id alone proves nothing: the stored
    // answer holds only while the process id matches.
    if (identity != nullptr && identity->pid == *pid) {
        simulator = identity->simulator;
    } else {
        // First seen, or its id now belongs to another client: the marks are read.
        const PropertyReply fresh_class =
            class_cookie ? PropertyReply() : property(c, ask_property(c, window, XCB_ATOM_WM_CLASS));
        const std::optional<std::string_view> instance = class_instance(class_cookie ? class_reply : fresh_class);
        // The class is compared first and exactly, so that the process is looked up only for a
        // window that already carries the name.
        simulator = instance == SIMULATOR_WINDOW_CLASS && runs_simulator(*pid);
        // A no is stored too, which spares other windows in front the process lookup on later
        // calls.
        remember({window, *pid, simulator});
    }
    if (!simulator || !geometry || !origin || origin->same_screen == 0) return std::nullopt;
    if (active_after != window || !still_shown) return std::nullopt;
    try {
        // Position comes from the translation and size from the geometry: an origin of -1920, 0
        // with 1920 by 1080 gives a rectangle that ends at the root's left edge. `Rect` throws on
        // a size of zero.
        return Target{window, Rect(origin->dst_x, origin->dst_y, geometry->width, geometry->height)};
    } catch (const InvalidValueError&) {
        return std::nullopt;
    }
}

const SimulatorFinder::Identity* SimulatorFinder::known(xcb_window_t window) const {
    const auto it =
        std::find_if(known_.begin(), known_.end(), [window](const Identity& entry) { return entry.window == window; });
    return it == known_.end() ? nullptr : &*it;
}

void SimulatorFinder::remember(const Identity& identity) {
    // Dropping the window's old entry first keeps each window once and avoids a needless eviction:
    // with 32 entries, one of them this window's, 31 remain and the push makes 32 again.
    std::erase_if(known_, [&identity](const Identity& entry) { return entry.window == identity.window; });
    if (known_.size() == KNOWN_WINDOWS) known_.erase(known_.begin());
    known_.push_back(identity);
}

}  // namespace pelmora::x11
