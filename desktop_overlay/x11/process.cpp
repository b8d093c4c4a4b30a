/*
 * Reads the first argument of a process from /proc and converts it to UTF-16; whatever stops it
 * from getting one gives an empty optional, not an exception of its own.
 */
#include "desktop_overlay/x11/process.h"

#include <fstream>
#include <iterator>

#include "desktop_overlay/base/utf8.h"

namespace pelmora::x11 {

namespace {
// Longer than any path Windows can take; a longer first argument cannot name the simulator.
constexpr std::size_t LONGEST_ARGUMENT = 65536;

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out += static_cast<char16_t>(code_point);
        return;
    }
    // U+1F600 leaves 0xF600 here: its upper bits 0x3D give 0xD83D, its lower ten bits 0x200 give
    // 0xDE00.
    code_point -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (code_point >> 10));
    out += static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
}
}  // namespace

std::u16string utf16_from_utf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // The loop has no step of its own: next_code_point must move pos forward.
        append_utf16(out, detail::next_code_point(text, pos).value_or(detail::REPLACEMENT_CHARACTER));
    }
    return out;
}

std::optional<std::u16string> command_path(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    std::string first;
    for (std::istreambuf_iterator<char> it(in), end; it != end && *it != '\0'; ++it) {
        // Tested before appending, so exactly 65536 bytes still pass.
        if (first.size() == LONGEST_ARGUMENT) return std::nullopt;
        first += *it;
    }
    if (first.empty()) return std::nullopt;
    return utf16_from_utf8(first);
}

}  // namespace pelmora::x11
