#pragma once

#include "desktop_overlay/windows/win_api.h"

namespace pelmora::detail {

// LoadLibraryExW from the system directory and GetProcAddress (Windows builds only).
Loader& system_loader();

}  // namespace pelmora::detail
