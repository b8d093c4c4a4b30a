#pragma once

#include <filesystem>
#include <vector>

namespace pelmora {

// The directory of the running executable, asked of the system for the module itself (any
// length), never of the C runtime's record of the program name. SystemError when the system
// cannot tell.
std::filesystem::path executable_directory();

// The arguments after the program name as the system passed them. On Windows they come from
// the wide command line, so names outside the ANSI code page survive; argc and argv are
// used only where that is not available.
std::vector<std::filesystem::path> command_line_arguments(int argc, const char* const* argv);

// False when the process has no usable standard output, as a windowed program on Windows
// starts.
bool has_standard_output();

}  // namespace pelmora
