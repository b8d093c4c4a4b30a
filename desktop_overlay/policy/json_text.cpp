/*
 * Turns a JSON tree into text by recursion: write_value picks the form for each type, calls itself
 * for elements and members, and leaves strings and doubles to their own writers. These are
 * templates over the string type, so both write_json overloads produce the same text and differ
 * only in where its memory comes from. A value that cannot be written throws where it is met, and
 * the partly built text is discarded with the local string.
 */
#include "desktop_overlay/policy/json_text.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "desktop_overlay/base/utf8.h"
#include "desktop_overlay/failures.h"

namespace pelmora {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* UNWRITABLE = "The value cannot be written as JSON.";

// Writes one UTF-16 unit as four digits, highest first. Bits above the sixteenth would be lost, so
// larger code points must be split beforehand.
template <class Text>
void append_escape(Text& out, char32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0x0F];
}

template <class Text>
void write_string(Text& out, std::string_view text) {
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        const auto cp = detail::next_code_point(text, pos);
        if (!cp) throw InvalidValueError(UNWRITABLE);
        if (*cp == '"' || *cp == '\\') {
            out += '\\';
            out += static_cast<char>(*cp);
        } else if (*cp < 0x20 || *cp == 0x7F) {
            append_escape(out, *cp);
        } else if (*cp < 0x80) {
            out += static_cast<char>(*cp);
        } else if (*cp < 0x10000) {
            append_escape(out, *cp);
        } else {
            const char32_t offset = *cp - 0x10000;
            append_escape(out, 0xD800 + (offset >> 10));
            append_escape(out, 0xDC00 + (offset & 0x3FF));
        }
    }
    out += '"';
}

template <class Text>
void write_double(Text& out, double value) {
    // to_chars would write "inf" or "nan", which JSON does not have.
    if (!std::isfinite(value)) throw InvalidValueError(UNWRITABLE);
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) throw InvalidValueError(UNWRITABLE);
    // to_chars adds no terminating zero, so the length comes from the end pointer.
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    // A whole value such as 80.0 must read back as a fraction, never as the integer 80.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class Text>
void write_value(Text& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<Json::number_integer_t>());
            return;
        // Kept apart from the signed case because a value above the signed maximum would come out
        // changed.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<Json::number_unsigned_t>());
            return;
        case Json::value_t::number_float:
            write_double(out, value.get<double>());
            return;
        case Json::value_t::string:
            write_string(out, value.get_ref<const Json::string_t&>());
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                if (!first) out += ", ";
                first = false;
                write_value(out, element);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            // The ordered type keeps insertion order, so the members come out in that order.
            for (const auto& [name, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, name);
                out += ": ";
                write_value(out, member);
            }
            out += '}';
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    throw InvalidValueError(UNWRITABLE);
}

}  // namespace

std::string write_json(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

// The returned string keeps using `memory`, so the resource must outlive it.
std::pmr::string write_json(const Json& value, std::pmr::memory_resource* memory) {
    std::pmr::string out(memory);
    write_value(out, value);
    return out;
}

}  // namespace pelmora
