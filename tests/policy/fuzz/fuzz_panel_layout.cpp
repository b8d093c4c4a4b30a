// Properties of the panel layout validator and the JSON writer on arbitrary JSON text:
// nothing crashes; a refusal carries only the fixed message; an accepted document written
// and read back validates to the same document and writes the same text again; any value
// written reads back to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/json_text.h"
#include "desktop_overlay/policy/layout.h"
#include "desktop_overlay/policy/widget_layout.h"
#include "tests/policy/fuzz/fuzz_property.h"

namespace {

using pelmora::test::require;

using namespace pelmora;
using Json = nlohmann::ordered_json;

bool is_ascii_line(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte < 0x20) return false;
    }
    return true;
}

void check_writer(const Json& value) {
    const std::string text = write_json(value);
    require(is_ascii_line(text), "written JSON is one ASCII line");
    const Json back = Json::parse(text);
    require(back == value, "written JSON reads back equal");
    require(write_json(back) == text, "written JSON is stable");
}

void check_document(const Json& value) {
    Json document;
    try {
        document = widget_layout(value);
    } catch (const InvalidValueError& error) {
        require(std::string_view(error.what()) == PANEL_LAYOUT_ERROR, "refusal message");
        return;
    }
    const std::string text = write_json(document);
    const Json again = widget_layout(Json::parse(text));
    require(again == document, "document reads back the same");
    require(write_json(again) == text, "document writes the same text again");
    // Null stands for no document at all and gives the empty one.
    const Json& panels = value.is_null() ? Json::object() : value.at("widgets");
    require(document.at("widgets") == panels, "validation keeps the panels as they came");
}

void check_layout(const Json& value) {
    try {
        const Layout layout = Layout::from_json(value);
        require(Layout::from_json(Json::parse(write_json(layout.to_json()))) == layout, "placement round-trips");
    } catch (const InvalidValueError& error) {
        require(std::string_view(error.what()) == "Overlay layout is invalid.", "layout message");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    try {
        check_writer(value);
        check_document(value);
        check_layout(value);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "unexpected exception: %s\n", error.what());
        std::abort();
    }
    return 0;
}
