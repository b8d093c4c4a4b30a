#pragma once

// What normal start takes from the system the program was built for. Each system has a source
// of its own, and the build picks one.

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_overlay/app/desktop.h"
#include "desktop_overlay/settings/settings.h"

namespace pelmora::native {

// Readies the process for the system's windows before the application object exists: none when
// normal start can go on, else the message for standard error.
std::optional<std::string> platform_problem();
// The folder that holds the per-user data folder; empty when the system names none.
QString data_root();
// Told when the data folder cannot be made: names where it was looked for.
std::string_view data_directory_message();
// The desktop the controller follows the simulator on. Needs the application object.
std::unique_ptr<Desktop> desktop();
// How the settings are sealed for the current user.
Protection protection();

}  // namespace pelmora::native
