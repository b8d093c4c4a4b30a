#pragma once

#include <memory_resource>
#include <string>

#include <nlohmann/json.hpp>

namespace pelmora {

// The compact JSON text the program writes: one line, ", " between members and elements,
// ": " after names, integers without a fraction, other numbers in the shortest text that
// reads back to the same double (always with a fraction or exponent, so they read back as
// non-integers), and every character outside ASCII or below U+0020 as a \u escape
// (surrogate pairs beyond the BMP).
// Throws InvalidValueError for a non-finite number, a string that is not UTF-8, or binary data.
std::string write_json(const nlohmann::ordered_json& value);
// The same text in memory of `memory`: every buffer of it, also each one the text outgrows
// while it is written, comes from there and goes back there.
std::pmr::string write_json(const nlohmann::ordered_json& value, std::pmr::memory_resource* memory);

}  // namespace pelmora
