/*
 * Converts between UTF-8 bytes and code points, keeping no state beyond the position the caller
 * passes in. Counting walks the text with the same reader, so both share one notion of
 * well-formed. Writing checks nothing and relies on being given a scalar value.
 */
#include "desktop_overlay/base/utf8.h"

namespace pelmora::detail {

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

}  // namespace

// The caller keeps `pos` below the text's size: the lead byte is read before any bounds check.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    // The allowed range of the second byte excludes overlong forms, surrogates and values
    // above U+10FFFF; later bytes are plain continuation bytes.
    unsigned char low = 0x80, high = 0xBF;
    char32_t value = 0;
    if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
        value = lead & 0x1F;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 to FF end here; stepping over the byte keeps a
        // caller's loop moving.
        ++pos;
        return std::nullopt;
    }
    std::size_t at = pos + 1;
    for (std::size_t k = 1; k < length; ++k, ++at) {
        if (at >= text.size() || !in_range(byte(at), low, high)) {
            // The byte that broke the sequence may start the next one, so it stays unread: in E2
            // 82 41, `pos` goes from 0 to 2.
            pos = at;
            return std::nullopt;
        }
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        value = (value << 6) | (byte(at) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    pos = at;
    return value;
}

std::optional<std::size_t> code_point_count(std::string_view text) {
    std::size_t count = 0;
    // An empty text counts as 0, not as ill-formed.
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        if (!next_code_point(text, pos)) return std::nullopt;
    }
    return count;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace pelmora::detail
