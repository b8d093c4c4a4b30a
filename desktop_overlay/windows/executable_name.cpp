#include "desktop_overlay/windows/executable_name.h"

#include <string>

namespace pelmora::detail {

namespace {
constexpr std::u32string_view SIMULATOR_EXECUTABLE = U"iracingsim64dx11.exe";

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// Length of the drive part: "X:" or a UNC "\\server\share" (which also covers "\\?\X:").
std::size_t drive_length(std::u16string_view path) {
    if (path.size() >= 2 && path[1] == u':') {
        return 2;
    }
    if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
        std::size_t end = 2;
        for (int part = 0; part < 2; ++part) {
            while (end < path.size() && !is_separator(path[end])) {
                ++end;
            }
            if (part == 0 && end < path.size()) {
                ++end;
            }
        }
        return end;
    }
    return 0;
}

// Full case folding (status C and F, not the Turkic T) of one code point, appended to `out`.
// Only code points whose folding can produce an ASCII character are mapped; every other
// code point either folds to itself or to text holding a non-ASCII character, and so can
// never compare equal to the all-ASCII executable name: keeping it unchanged gives the
// same answer. That holds for U+0130, whose full folding is "i" + U+0307. The list below
// is every non-ASCII code point of Unicode 14 whose full folding is all ASCII.
void fold(char32_t c, std::u32string& out) {
    if (c >= U'A' && c <= U'Z') {
        out += static_cast<char32_t>(c - U'A' + U'a');
        return;
    }
    switch (c) {
        case 0x00DF:
            out += U"ss";
            return;  // sharp s
        case 0x017F:
            out += U"s";
            return;  // long s
        case 0x1E9E:
            out += U"ss";
            return;  // capital sharp s
        case 0x212A:
            out += U"k";
            return;  // Kelvin sign
        case 0xFB00:
            out += U"ff";
            return;
        case 0xFB01:
            out += U"fi";
            return;
        case 0xFB02:
            out += U"fl";
            return;
        case 0xFB03:
            out += U"ffi";
            return;
        case 0xFB04:
            out += U"ffl";
            return;
        case 0xFB05:
            out += U"st";
            return;
        case 0xFB06:
            out += U"st";
            return;
        default:
            out += c;
            return;
    }
}
}  // namespace

std::u16string_view last_path_component(std::u16string_view path) {
    path.remove_prefix(drive_length(path));
    for (std::size_t i = path.size(); i > 0; --i) {
        if (is_separator(path[i - 1])) {
            return path.substr(i);
        }
    }
    return path;
}

bool is_simulator_executable(std::u16string_view path) {
    const std::u16string_view name = last_path_component(path);
    std::u32string folded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        fold(c, folded);
        if (folded.size() > SIMULATOR_EXECUTABLE.size()) {
            return false;
        }
    }
    return folded == SIMULATOR_EXECUTABLE;
}

}  // namespace pelmora::detail
