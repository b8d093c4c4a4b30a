/*
 * Reads the window tree of an X server through blocking xcb requests, one round trip after
 * another. A depth-first walk gathers the windows, the process id property narrows them to one
 * process, and a climb through the parents tells whether such a window sits inside one of another
 * process. No state is kept between calls, so a result describes the tree as it was while it was
 * being read.
 */
#include "tests/support/x11/window_tree.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pelmora::test {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Asks for the atom without creating it: XCB_NONE comes back when no client has interned the name
// yet, and also when the request fails.
xcb_atom_t pid_atom(xcb_connection_t* connection) {
    constexpr const char* NAME = "_NET_WM_PID";
    const Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, std::strlen(NAME), NAME), nullptr),
        &std::free);
    return reply ? reply->atom : XCB_NONE;
}

void collect(xcb_connection_t* connection, xcb_window_t window, std::vector<xcb_window_t>& windows) {
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr), &std::free);
    // A window destroyed since its parent was listed gives no reply; its branch ends here and the
    // walk goes on.
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        windows.push_back(children[i]);
        collect(connection, children[i], windows);
    }
}

}  // namespace

std::vector<xcb_window_t> windows_below(xcb_connection_t* connection, xcb_window_t root) {
    std::vector<xcb_window_t> windows;
    collect(connection, root, windows);
    return windows;
}

std::optional<pid_t> window_pid(xcb_connection_t* connection, xcb_window_t window) {
    const xcb_atom_t atom = pid_atom(connection);
    if (atom == XCB_NONE) return std::nullopt;
    const Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, atom, XCB_ATOM_CARDINAL, 0, 1),
                               nullptr),
        &std::free);
    // One 32-bit value is 4 bytes. A missing property, or one that is not a CARDINAL, comes back
    // with length 0.
    if (!reply || xcb_get_property_value_length(reply.get()) != 4) return std::nullopt;
    return static_cast<pid_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())));
}

xcb_window_t window_parent(xcb_connection_t* connection, xcb_window_t window) {
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr), &std::free);
    return tree ? tree->parent : XCB_NONE;
}

std::vector<xcb_window_t> windows_of(xcb_connection_t* connection, xcb_window_t root, pid_t pid) {
    std::vector<xcb_window_t> found;
    for (const xcb_window_t window : windows_below(connection, root)) {
        if (window_pid(connection, window) == pid) found.push_back(window);
    }
    return found;
}

std::optional<xcb_window_t> held_window(xcb_connection_t* connection, xcb_window_t root, pid_t host, pid_t client) {
    for (const xcb_window_t window : windows_of(connection, root, client)) {
        // The climb starts at the parent, so the window itself does not count as its own host.
        for (xcb_window_t above = window_parent(connection, window); above != XCB_NONE && above != root;
             above = window_parent(connection, above)) {
            if (window_pid(connection, above) == host) return window;
        }
    }
    return std::nullopt;
}

}  // namespace pelmora::test
