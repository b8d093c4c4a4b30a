// Runs from a folder that holds a crypt32.dll of its own, with Wine told to prefer such a
// library to its built-in one: the binding table must still reach the system's crypt32.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "desktop_overlay/windows/win32.h"

int main() {
    // The control: the ordinary search order finds the impostor beside the program.
    HMODULE found = ::LoadLibraryW(L"crypt32.dll");
    const bool impostor = found != nullptr && ::GetProcAddress(found, "pelmora_impostor") != nullptr;
    if (found != nullptr) {
        ::FreeLibrary(found);
    }
    if (!impostor) {
        std::fputs("the library beside the program is not found first; this run proves nothing\n", stderr);
        return 2;
    }
    try {
        const std::vector<std::uint8_t> plain = {'k', 'e', 'y', 0, 1, 2};
        if (pelmora::unprotect(pelmora::protect(plain)) != plain) {
            std::fputs("protection round trip changed the data\n", stderr);
            return 1;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
