#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace pelmora {

inline constexpr std::string_view PANEL_LAYOUT_ERROR = "Overlay panel layout is invalid.";

// Validates a panel layout document and returns a fresh copy of it, panels and their
// members in the order received, integers kept apart from fractions. Null (no document)
// gives the empty document {"version": 1, "widgets": {}}.
// Throws InvalidValueError(PANEL_LAYOUT_ERROR) for anything else.
nlohmann::ordered_json widget_layout(const nlohmann::ordered_json& value = nullptr);

// Whether a validated document places any panel.
bool places_panels(const nlohmann::ordered_json& document);

}  // namespace pelmora
