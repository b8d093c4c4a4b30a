/*
 * Tells the program about its own process on POSIX systems: the directory comes from Linux's /proc
 * link, the arguments from argv, and the state of standard output from its descriptor.
 */
#include "desktop_overlay/version/executable.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "desktop_overlay/failures.h"

namespace pelmora {

std::filesystem::path executable_directory() {
#ifdef __linux__
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
#endif
    // Reached when the link cannot be read, and on systems other than Linux.
    throw SystemError("The program's directory could not be determined.");
}

std::vector<std::filesystem::path> command_line_arguments(int argc, const char* const* argv) {
    std::vector<std::filesystem::path> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

bool has_standard_output() { return fcntl(STDOUT_FILENO, F_GETFD) != -1; }

}  // namespace pelmora
