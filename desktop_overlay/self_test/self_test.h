#pragma once

#include <filesystem>

namespace pelmora {

// The packaging self-test: renders the settings dialog and a local page off screen and
// writes its result file. Returns the exit status.
int run(const std::filesystem::path& output_name);

}  // namespace pelmora
