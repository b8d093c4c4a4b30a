// Entry point: chooses one mode from the command line and nothing else.
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <variant>

#include "desktop_overlay/app/startup.h"
#include "desktop_overlay/self_test/self_test.h"
#include "desktop_overlay/version/version.h"

int main(int argc, char** argv) {
    // Only the first argument is a switch, compared exactly; anything else is a normal
    // start, which refuses arguments.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return pelmora::report_version();
    if (argc == 3 && std::strcmp(argv[1], "--version") == 0) {
        return pelmora::report_version(std::filesystem::path(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], "--self-test") == 0) return pelmora::run(std::filesystem::path(argv[2]));

    const pelmora::StartResult result = pelmora::main(argc, argv);
    if (const auto* message = std::get_if<std::string>(&result)) {
        std::cerr << *message << '\n';
        return 1;
    }
    return std::get<int>(result);
}
