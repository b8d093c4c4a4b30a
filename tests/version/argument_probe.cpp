// "--version FILE" as the program reads it: the arguments from the system, the file name
// handed on unchanged.
#include <filesystem>
#include <vector>

#include "desktop_overlay/version/executable.h"
#include "desktop_overlay/version/version.h"

int main(int argc, char** argv) {
    const std::vector<std::filesystem::path> arguments = pelmora::command_line_arguments(argc, argv);
    if (arguments.size() != 2 || arguments[0] != "--version") return 2;
    return pelmora::report_version(arguments[1]);
}
