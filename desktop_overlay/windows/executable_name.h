#pragma once

#include <string>
#include <string_view>

namespace pelmora::detail {

// The last component of a Windows path: after the last "\" or "/", never the drive or a
// UNC server and share.
std::u16string_view last_path_component(std::u16string_view path);

// Whether a path names the simulator's executable, compared under full Unicode case folding.
bool is_simulator_executable(std::u16string_view path);

}  // namespace pelmora::detail
