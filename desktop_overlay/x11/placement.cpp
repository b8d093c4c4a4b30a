/*
 * Brings one window to a wanted state by comparing what the server reports with what is asked, and
 * sending just the differences. place_overlay() first checks its arguments, then reads attributes,
 * geometry, parent, input region and stacking order together, and last sends the changes and
 * collects their errors. It keeps no state between calls, so a repeated call on a window that
 * already stands right changes nothing.
 */
#include "desktop_overlay/x11/placement.h"

#include <xcb/shape.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "desktop_overlay/failures.h"

namespace pelmora::x11 {

namespace {
// X error codes start at 1, so 0 is free to mean a failure that has no code.
[[noreturn]] void placement_failed(std::uint8_t error_code = 0) {
    if (error_code == 0) throw SystemError("X11 overlay placement failed");
    throw SystemError("X11 overlay placement failed (error " + std::to_string(error_code) + ")");
}

bool fits_x11(const Rect& rect) {
    using Coordinate = std::numeric_limits<std::int16_t>;
    return rect.x() >= Coordinate::min() && rect.x() <= Coordinate::max() && rect.y() >= Coordinate::min() &&
           rect.y() <= Coordinate::max() && rect.width() <= std::numeric_limits<std::uint16_t>::max() &&
           rect.height() <= std::numeric_limits<std::uint16_t>::max();
}

// A window made through this connection: its id lies in the connection's own range.
bool own_window(xcb_connection_t* c, xcb_window_t window) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    // With base 0x04400000 and mask 0x001FFFFF, window 0x04400007 loses its low bits and equals
    // the base; an id from another client's range does not.
    return (window & ~setup->resource_id_mask) == setup->resource_id_base;
}

// A reply, or the error the server gave in its place.
template <class T, class Cookie>
std::pair<Reply<T>, Reply<xcb_generic_error_t>> answer(T* (*read)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                                                       xcb_connection_t* c, Cookie cookie) {
    // Either pointer may stay null, and both do when the connection breaks, so callers test the
    // errors first and then the replies. Reply frees whichever was set.
    xcb_generic_error_t* error = nullptr;
    T* reply = read(c, cookie, &error);
    return {Reply<T>(reply), Reply<xcb_generic_error_t>(error)};
}
}  // namespace

void place_overlay(const Display& display, xcb_window_t window, const Rect& rect) {
    xcb_connection_t* c = display.connection();
    if (window == XCB_NONE || window == display.root() || !own_window(c, window)) {
        throw InvalidValueError("A valid native window handle is required");
    }
    if (!fits_x11(rect)) throw InvalidValueError("Window coordinates exceed the X11 range");
    if (!display.usable() || !display.input_shapes()) placement_failed();

    // The five requests are sent before the first reply is read; reading each one straight after
    // its request would cost five round trips.
    const auto attributes_cookie = xcb_get_window_attributes(c, window);
    const auto geometry_cookie = xcb_get_geometry(c, window);
    const auto parent_cookie = xcb_query_tree(c, window);
    const auto input_cookie = xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_INPUT);
    const auto stack_cookie = xcb_query_tree(c, display.root());
    const auto [attributes, attributes_error] = answer(xcb_get_window_attributes_reply, c, attributes_cookie);
    const auto [geometry, geometry_error] = answer(xcb_get_geometry_reply, c, geometry_cookie);
    const auto [parent, parent_error] = answer(xcb_query_tree_reply, c, parent_cookie);
    const auto [input, input_error] = answer(xcb_shape_get_rectangles_reply, c, input_cookie);
    const Reply<xcb_query_tree_reply_t> stack(xcb_query_tree_reply(c, stack_cookie, nullptr));
    for (const auto* error : {attributes_error.get(), geometry_error.get(), parent_error.get(), input_error.get()}) {
        if (error != nullptr) placement_failed(error->error_code);
    }
    if (!attributes || !geometry || !parent || !input || !stack) placement_failed();
    // Mapped without it, the window is the window manager's, which would move it back and stack it.
    if (attributes->override_redirect == 0 && attributes->map_state != XCB_MAP_STATE_UNMAPPED) placement_failed();
    // Tested after the managed case above, since a window manager may have put the window inside a
    // frame: that is a placement failure, not a bad handle.
    if (parent->parent != display.root()) throw InvalidValueError("A valid native window handle is required");

    std::vector<xcb_void_cookie_t> changes;
    if (attributes->override_redirect == 0) {
        const std::uint32_t on = 1;
        // Must precede the configure request. The server handles requests in order, and until this
        // flag is set a window manager can have the move and the raise redirected to itself.
        changes.push_back(xcb_change_window_attributes_checked(c, window, XCB_CW_OVERRIDE_REDIRECT, &on));
    }
    if (xcb_shape_get_rectangles_rectangles_length(input.get()) != 0) {
        // Zero rectangles make the region empty. A window that never had an input shape reports
        // its default one, so it gets here too.
        changes.push_back(xcb_shape_rectangles_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                                       XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 0, nullptr));
    }

    std::uint16_t mask = 0;
    std::vector<std::uint32_t> values;  // in the order of the mask's bits
    // The parent is known to be the root by now, so the reported position is in root coordinates
    // like rect's.
    if (geometry->x != rect.x() || geometry->y != rect.y() || geometry->width != rect.width() ||
        geometry->height != rect.height() || geometry->border_width != 0) {
        mask |= XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT |
                XCB_CONFIG_WINDOW_BORDER_WIDTH;
        // A negative coordinate survives the cast: -10 becomes 0xFFFFFFF6, whose low 16 bits the
        // server reads as -10.
        values = {static_cast<std::uint32_t>(rect.x()), static_cast<std::uint32_t>(rect.y()),
                  static_cast<std::uint32_t>(rect.width()), static_cast<std::uint32_t>(rect.height()), 0};
    }
    // The root's children come bottom first: anything after the overlay is above it.
    const int children = xcb_query_tree_children_length(stack.get());
    const xcb_window_t* stacked = xcb_query_tree_children(stack.get());
    if (children == 0 || stacked[children - 1] != window) {
        mask |= XCB_CONFIG_WINDOW_STACK_MODE;
        // Stack mode has a higher bit than the five fields above, so its value has to come last.
        // With no sibling named, Above means the top of the whole stack.
        values.push_back(XCB_STACK_MODE_ABOVE);
    }
    if (mask != 0) changes.push_back(xcb_configure_window_checked(c, window, mask, values.data()));

    // Each cookie is checked even after an error, and the first code is the one reported. Changes
    // that were accepted are not undone.
    std::uint8_t refused = 0;
    for (const xcb_void_cookie_t cookie : changes) {
        const Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
        if (error && refused == 0) refused = error->error_code;
    }
    if (refused != 0) placement_failed(refused);
}

}  // namespace pelmora::x11
