#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::detail {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Reads one UTF-8 sequence at `pos` and moves `pos` past it. An ill-formed sequence gives
// nothing and moves past its maximal subpart only (at least one byte), so that the caller
// can put one U+FFFD in its place as the Unicode Standard recommends.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// The number of code points of a well-formed UTF-8 text, or nothing when it is ill-formed.
std::optional<std::size_t> code_point_count(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace pelmora::detail
