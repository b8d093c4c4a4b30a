#pragma once

#include "desktop_overlay/windows/win_api.h"

namespace pelmora::detail {

// LoadLibraryW/GetProcAddress of this process (Windows builds only).
Loader& system_loader();

}  // namespace pelmora::detail
