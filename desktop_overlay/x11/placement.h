#pragma once

// The live overlay's window on an X11 desktop: over the simulator, click-through, never focused.

#include <xcb/xcb.h>

#include "desktop_overlay/windows/rect.h"
#include "desktop_overlay/x11/display.h"

namespace pelmora::x11 {

// Puts one of the caller's own top-level windows at `rect` (physical pixels, root coordinates):
// override-redirect, so that no window manager frames, moves, focuses or stacks it (set while
// the window is still unmapped; the caller places it once before it maps it), with an empty
// input region, so that every click goes to the window below, and on top of every other window
// of the screen, a fullscreen one included, raised again when something has come above it.
// One round trip reads how the window stands; a second checks the changes, made only when
// something differs.
// Failures: a window that is not the caller's top-level one (0, the root, another's or a child)
// is the invalid value "A valid native window handle is required"; a rectangle beyond X11's
// 16-bit coordinates the invalid value "Window coordinates exceed the X11 range"; a server
// without input regions, a mapped window that is not override-redirect (a window manager holds
// it: it must be placed before it is mapped), or a request that the server refuses, the system
// failure "X11 overlay placement failed" (with the X error code where there is one).
void place_overlay(const Display& display, xcb_window_t window, const Rect& rect);

}  // namespace pelmora::x11
