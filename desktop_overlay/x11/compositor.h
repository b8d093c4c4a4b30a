#pragma once

// Whether the screen composites: only then can a translucent window show what lies below it.

#include "desktop_overlay/x11/display.h"

namespace pelmora::x11 {

// Whether a compositing manager runs on the display's screen: a client owns its
// `_NET_WM_CM_S<screen>` selection. Without one, a translucent window is drawn as an opaque box.
// One round trip; false when the server does not answer.
bool compositor_running(const Display& display);

}  // namespace pelmora::x11
