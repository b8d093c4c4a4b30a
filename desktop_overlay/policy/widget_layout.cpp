/*
 * Checks a panel layout document strictly and rebuilds it from a fresh empty one. Validation runs
 * from the outer members inward to each panel's numbers, and the first mismatch throws the same
 * error whatever the cause. Only after the whole input has passed are its panels copied, so a
 * caller gets a complete document or an exception.
 */
#include "desktop_overlay/policy/widget_layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "desktop_overlay/failures.h"

namespace pelmora {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> PANEL_NAMES = {"fuel", "coach", "inputs", "timing", "session", "standings"};

struct Coordinate {
    const char* name;
    double low;
    double high;
};
// Both bounds are inclusive: a scale of 0.5 or 1.5 passes, 1.51 does not.
constexpr std::array<Coordinate, 3> PLACEMENT_MEMBERS = {{{"x", 0, 1920}, {"y", 0, 1080}, {"scale", 0.5, 1.5}}};

[[noreturn]] void refuse() { throw InvalidValueError(std::string(PANEL_LAYOUT_ERROR)); }

// Equal size plus the presence of each name rules out extra members, provided `names` holds no
// duplicates. It also makes the later at() calls sure to find their member.
bool has_exactly(const Json& object, std::initializer_list<const char*> names) {
    return object.is_object() && object.size() == names.size() &&
           std::all_of(names.begin(), names.end(), [&](const char* name) { return object.contains(name); });
}

// The number must be stored as an integer, so 1.0 is refused although it equals 1.
bool is_version_one(const Json& value) {
    if (value.is_number_unsigned()) return value.get<unsigned long long>() == 1;
    if (value.is_number_integer()) return value.get<long long>() == 1;
    return false;
}

Json empty_document() {
    Json document = Json::object();
    document["version"] = 1;
    document["widgets"] = Json::object();
    return document;
}

}  // namespace

Json widget_layout(const Json& value) {
    if (value.is_null()) return empty_document();
    if (!has_exactly(value, {"version", "widgets"})) refuse();
    if (!is_version_one(value.at("version"))) refuse();

    const Json& widgets = value.at("widgets");
    if (!widgets.is_object()) refuse();
    for (const auto& [name, placement] : widgets.items()) {
        if (std::find(PANEL_NAMES.begin(), PANEL_NAMES.end(), name) == PANEL_NAMES.end()) {
            refuse();
        }
        if (!has_exactly(placement, {"x", "y", "scale"})) refuse();
        for (const Coordinate& member : PLACEMENT_MEMBERS) {
            const Json& number = placement.at(member.name);
            if (!number.is_number()) refuse();
            const double v = number.get<double>();
            // NaN would slip through both range comparisons, as each is false for it; isfinite
            // catches it.
            if (!std::isfinite(v) || v < member.low || v > member.high) refuse();
        }
    }

    // Starting from the empty document puts "version" first even if the input had "widgets" first.
    Json document = empty_document();
    // A deep copy: the result shares nothing with the argument.
    document["widgets"] = widgets;
    return document;
}

bool places_panels(const Json& document) {
    const auto widgets = document.find("widgets");
    return widgets != document.end() && widgets->is_object() && !widgets->empty();
}

}  // namespace pelmora
