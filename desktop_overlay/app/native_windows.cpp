// What normal start takes from Windows.
#include "desktop_overlay/app/native.h"

#include <QtGlobal>

namespace pelmora::native {

// Nothing has to be readied here before the application object exists, so normal start goes on.
std::optional<std::string> platform_problem() { return std::nullopt; }

// An unset variable gives an empty string, which start-up reports as a missing data folder.
QString data_root() { return qEnvironmentVariable("LOCALAPPDATA"); }

std::string_view data_directory_message() {
    return "Pelmora Overlay could not create its data folder. Check that LOCALAPPDATA names a folder you can "
           "write to.";
}

std::unique_ptr<Desktop> desktop() { return win32_desktop(); }

Protection protection() { return windows_protection(); }

}  // namespace pelmora::native
