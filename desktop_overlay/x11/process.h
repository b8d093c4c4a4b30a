#pragma once

// The program a process runs, as the simulator's mark needs it: the path it was started with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::x11 {

// The first argument of the process's command line, which Wine keeps as the path it was
// started with ("C:\...\x.exe", "./x.exe"); the process's own binary is Wine's, and its short
// name is cut to 15 bytes. None when the process is gone, cannot be read or has no arguments.
std::optional<std::u16string> command_path(std::uint32_t pid);

// UTF-8 as UTF-16; each ill-formed sequence becomes one U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);

}  // namespace pelmora::x11
