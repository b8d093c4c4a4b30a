#pragma once

// The windows of an X server as a client outside the program sees them: which process each
// says it belongs to (_NET_WM_PID) and where it lies in the tree. Needs nothing but xcb, so
// that tests on a bare X server use it too.

#include <sys/types.h>

#include <xcb/xcb.h>

#include <optional>
#include <vector>

namespace pelmora::test {

// Every window below `root`, parents before their children.
std::vector<xcb_window_t> windows_below(xcb_connection_t* connection, xcb_window_t root);
// The process a window says it belongs to; none when it names none.
std::optional<pid_t> window_pid(xcb_connection_t* connection, xcb_window_t window);
// The window's parent; XCB_NONE for the root or a window that is gone.
xcb_window_t window_parent(xcb_connection_t* connection, xcb_window_t window);
// Every window below `root` that names process `pid`.
std::vector<xcb_window_t> windows_of(xcb_connection_t* connection, xcb_window_t root, pid_t pid);
// A window of process `client` that lies inside a window of process `host`, as an XEmbed tray
// host holds the icons it has taken in; none when there is none.
std::optional<xcb_window_t> held_window(xcb_connection_t* connection, xcb_window_t root, pid_t host, pid_t client);

}  // namespace pelmora::test
