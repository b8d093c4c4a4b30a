/*
 * Tells the program about its own process on Windows, asking the system for the module path and
 * the wide command line, and the C runtime for the handle behind standard output.
 */
#include "desktop_overlay/version/executable.h"

#include <io.h>

#include <cstdio>
#include <string>

#include "desktop_overlay/failures.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// shellapi.h needs the declarations of windows.h first.
#include <shellapi.h>

namespace pelmora {

std::filesystem::path executable_directory() {
    // Long paths exceed MAX_PATH; the system truncates silently, so grow until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    while (buffer.size() <= 65536) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) break;
        // A cut-off path reports the full buffer size, so only a smaller length proves that it
        // fits. The sizes tried run 260, 520 and so on up to 33280; the next, 66560, ends the
        // loop.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
    throw SystemError("The program's directory could not be determined.");
}

std::vector<std::filesystem::path> command_line_arguments(int argc, const char* const* argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::filesystem::path> arguments;
    if (wide == nullptr) {
        for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
        return arguments;
    }
    // Each path copies its string, so the single block holding them can be freed afterwards.
    for (int i = 1; i < count; ++i) arguments.emplace_back(wide[i]);
    ::LocalFree(wide);
    return arguments;
}

bool has_standard_output() {
    const int descriptor = _fileno(stdout);
    return descriptor >= 0 && _get_osfhandle(descriptor) >= 0;
}

}  // namespace pelmora
