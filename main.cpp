// Entry point: chooses one mode from the command line and nothing else.
#include <filesystem>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "desktop_overlay/app/startup.h"
#include "desktop_overlay/self_test/self_test.h"
#include "desktop_overlay/version/executable.h"
#include "desktop_overlay/version/version.h"

namespace {
bool is_switch(const std::filesystem::path& argument, const char* name) {
    return argument.native() == std::filesystem::path(name).native();
}
}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is a switch, compared exactly; anything else is a normal
    // start, which refuses arguments. File names keep every character the system passed.
    const std::vector<std::filesystem::path> arguments = pelmora::command_line_arguments(argc, argv);
    if (arguments.size() == 1 && is_switch(arguments[0], "--version")) return pelmora::report_version();
    if (arguments.size() == 2 && is_switch(arguments[0], "--version")) return pelmora::report_version(arguments[1]);
    if (arguments.size() == 2 && is_switch(arguments[0], "--self-test")) return pelmora::run(arguments[1]);

    const pelmora::StartResult result = pelmora::main(argc, argv);
    if (const auto* message = std::get_if<std::string>(&result)) {
        std::cerr << *message << '\n';
        return 1;
    }
    return std::get<int>(result);
}
