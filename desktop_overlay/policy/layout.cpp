#include "desktop_overlay/policy/layout.h"

#include <cmath>
#include <string>

#include "desktop_overlay/failures.h"

namespace pelmora {

namespace {

constexpr const char* LAYOUT_ERROR = "Overlay layout is invalid.";
constexpr double REFERENCE_WIDTH = 1920;
constexpr double REFERENCE_HEIGHT = 1080;

int checked(long long value, long long low, long long high) {
    if (value < low || value > high) throw InvalidValueError(LAYOUT_ERROR);
    return static_cast<int>(value);
}

// A JSON number written without fraction or exponent (nlohmann keeps those apart; a
// boolean is its own type). Values far outside any range are clamped so they still fail.
long long exact_integer(const nlohmann::ordered_json& value) {
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<unsigned long long>();
        return unsigned_value > 1000 ? 1001 : static_cast<long long>(unsigned_value);
    }
    if (value.is_number_integer()) return value.get<long long>();
    throw InvalidValueError(LAYOUT_ERROR);
}

// Nearest integer, ties to the even one, whatever the floating-point rounding mode.
long long round_half_even(double value) {
    const double floor = std::floor(value);
    const double fraction = value - floor;
    auto result = static_cast<long long>(floor);
    if (fraction > 0.5 || (fraction == 0.5 && result % 2 != 0)) ++result;
    return result;
}

}  // namespace

Layout::Layout(long long size, long long horizontal, long long vertical)
    : size_(checked(size, 50, 100)), horizontal_(checked(horizontal, 0, 100)), vertical_(checked(vertical, 0, 100)) {}

Layout Layout::from_json(const nlohmann::ordered_json& members) {
    if (!members.is_object()) throw InvalidValueError(LAYOUT_ERROR);
    long long size = 100, horizontal = 50, vertical = 50;
    for (const auto& [name, value] : members.items()) {
        if (name == "size") {
            size = exact_integer(value);
        } else if (name == "horizontal") {
            horizontal = exact_integer(value);
        } else if (name == "vertical") {
            vertical = exact_integer(value);
        } else {
            throw InvalidValueError(LAYOUT_ERROR);
        }
    }
    return Layout(size, horizontal, vertical);
}

nlohmann::ordered_json Layout::to_json() const {
    nlohmann::ordered_json members = nlohmann::ordered_json::object();
    members["size"] = size_;
    members["horizontal"] = horizontal_;
    members["vertical"] = vertical_;
    return members;
}

// Every step is one double operation in a fixed order: a different order (or exact
// arithmetic) moves some overlays by a pixel, e.g. a 646 px wide client area at size 75.
PixelBox overlay_bounds(const PixelBox& client, const Layout& layout) {
    const double fit = std::min(static_cast<double>(client.width) / REFERENCE_WIDTH,
                                static_cast<double>(client.height) / REFERENCE_HEIGHT);
    const double scale = (fit * layout.size()) / 100;
    const long long width = round_half_even(REFERENCE_WIDTH * scale);
    const long long height = round_half_even(REFERENCE_HEIGHT * scale);
    const long long left =
        client.x + round_half_even(static_cast<double>((client.width - width) * layout.horizontal()) / 100);
    const long long top =
        client.y + round_half_even(static_cast<double>((client.height - height) * layout.vertical()) / 100);
    return {left, top, width, height};
}

}  // namespace pelmora
