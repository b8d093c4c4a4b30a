/*
 * Checks how widget_layout turns a JSON value into a layout document or refuses it, and what
 * places_panels says of the result. Accepted input is compared as written text, so key order and
 * the difference between 1 and 1.0 count as much as the values. Refused input goes through one
 * helper, which expects the same exception and message whatever the cause.
 */
#include "desktop_overlay/policy/widget_layout.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/json_text.h"

namespace pelmora::test {
namespace {

using Json = nlohmann::ordered_json;

// Compared byte for byte with write_json's output, so the spaces after colons and commas matter.
const char* const EMPTY_DOCUMENT = R"({"version": 1, "widgets": {}})";

// A failure here is non-fatal, so a loop over many cases still reports the rest. Any exception
// other than InvalidValueError leaves the helper and fails the calling test. Wrapping the constant
// in std::string makes the comparison one of text, not of addresses.
void expect_refused(const Json& value) {
    try {
        const Json document = widget_layout(value);
        ADD_FAILURE() << "accepted: " << document.dump();
    } catch (const InvalidValueError& error) {
        EXPECT_EQ(error.what(), std::string(PANEL_LAYOUT_ERROR));
    }
}

// A null argument counts as no document, although null for "version" or "widgets" is refused
// further down. Adding a panel to the first result must not show up in a later call.
TEST(WidgetLayout, NoDocumentGivesAFreshEmptyOne) {
    Json first = widget_layout();
    EXPECT_EQ(write_json(first), EMPTY_DOCUMENT);
    EXPECT_EQ(write_json(widget_layout(nullptr)), EMPTY_DOCUMENT);
    EXPECT_TRUE(first.at("widgets").is_object());
    first["widgets"]["fuel"] = Json::object();
    EXPECT_EQ(write_json(widget_layout()), EMPTY_DOCUMENT);
}

// These cases also fix the limits as inclusive: x 0 and 1920, y 0 and 1080, scale 0.5 and 1.5 all
// pass. Panels and their keys stay in input order, 0 and 0.0 stay distinct, and 0.7000000000000001
// must not be rounded to 0.7.
TEST(WidgetLayout, AcceptedDocumentsKeepOrderAndNumberKinds) {
    // Each text is both the input and the expected written result.
    const std::vector<std::string> cases = {
        EMPTY_DOCUMENT,
        R"({"version": 1, "widgets": {"fuel": {"x": 40, "y": 860.5, "scale": 1.25}}})",
        R"({"version": 1, "widgets": {"standings": {"scale": 0.5, "y": 1080, "x": 1920}, )"
        R"("fuel": {"x": 0, "y": 0, "scale": 1.5}}})",
        R"({"version": 1, "widgets": {"coach": {"x": 0.0, "y": 1080.0, "scale": 1.0}, )"
        R"("inputs": {"x": 1e-05, "y": 0.1, "scale": 0.7000000000000001}, )"
        R"("timing": {"x": 1, "y": 2, "scale": 1}, "session": {"x": 3, "y": 4, "scale": 1}}})",
    };
    for (const std::string& text : cases) {
        // Every case fails on the same source line, so the trace is what tells them apart.
        SCOPED_TRACE(text);
        EXPECT_EQ(write_json(widget_layout(Json::parse(text))), text);
    }
}

// Only the top level is reordered: inside "fuel", y stays ahead of x as it was given.
TEST(WidgetLayout, VersionComesFirstWhateverTheInputOrder) {
    const Json value = Json::parse(R"({"widgets": {"fuel": {"y": 2, "x": 1, "scale": 1}}, "version": 1})");
    EXPECT_EQ(write_json(widget_layout(value)), R"({"version": 1, "widgets": {"fuel": {"y": 2, "x": 1, "scale": 1}}})");
}

// Tested in both directions: x set to 5 in the argument leaves 1 in the result, and y set to 9 in
// the result leaves 2 in the argument.
TEST(WidgetLayout, ResultSharesNothingWithTheArgument) {
    Json value = Json::parse(R"({"version": 1, "widgets": {"fuel": {"x": 1, "y": 2, "scale": 1}}})");
    Json document = widget_layout(value);
    value["widgets"]["fuel"]["x"] = 5;
    EXPECT_EQ(document["widgets"]["fuel"]["x"], 1);
    document["widgets"]["fuel"]["y"] = 9;
    EXPECT_EQ(value["widgets"]["fuel"]["y"], 2);
}

// Version must be the integer 1, so 1.0, 1e0 and true fail despite being equal to it in a loose
// comparison. Panel names match exactly, with case and trailing space counting.
// 18446744073709551615 is the largest unsigned 64-bit value and would turn into -1 in a signed
// conversion; it has to be refused as well.
TEST(WidgetLayout, RefusedDocuments) {
    const std::vector<std::string> cases = {
        R"([])",
        R"("{\"version\": 1, \"widgets\": {}}")",
        R"(1)",
        R"(true)",
        R"({})",
        R"({"version": 1})",
        R"({"widgets": {}})",
        R"({"version": 1, "widgets": {}, "extra": 0})",
        R"({"version": 1.0, "widgets": {}})",
        R"({"version": 1e0, "widgets": {}})",
        R"({"version": true, "widgets": {}})",
        R"({"version": 2, "widgets": {}})",
        R"({"version": "1", "widgets": {}})",
        R"({"version": null, "widgets": {}})",
        R"({"version": 1, "widgets": null})",
        R"({"version": 1, "widgets": []})",
        R"({"version": 1, "widgets": {"Fuel": {"x": 1, "y": 1, "scale": 1}}})",
        R"({"version": 1, "widgets": {"radar": {"x": 1, "y": 1, "scale": 1}}})",
        R"({"version": 1, "widgets": {"fuel ": {"x": 1, "y": 1, "scale": 1}}})",
        R"({"version": 1, "widgets": {"fuel": [1, 1, 1]}})",
        R"({"version": 1, "widgets": {"fuel": 1}})",
        R"({"version": 1, "widgets": {"fuel": null}})",
        R"({"version": 1, "widgets": {"fuel": {"x": 1, "y": 1}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": 1, "y": 1, "scale": 1, "z": 0}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": 1, "y": 1, "size": 1}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": 1920.5, "y": 1, "scale": 1}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": -0.001, "y": 1, "scale": 1}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": 1, "y": -1, "scale": 1}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": 1, "y": 1081, "scale": 1}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": 1, "y": 1, "scale": 0.49}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": 1, "y": 1, "scale": 1.51}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": 1, "y": 1, "scale": 0}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": "10", "y": 1, "scale": 1}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": true, "y": 1, "scale": 1}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": null, "y": 1, "scale": 1}}})",
        R"({"version": 1, "widgets": {"fuel": {"x": 18446744073709551615, "y": 1, "scale": 1}}})",
        // One bad panel among good ones refuses the whole document.
        R"({"version": 1, "widgets": {"fuel": {"x": 1, "y": 1, "scale": 1}, "coach": {"x": 1, "y": 1, "scale": 2}}})",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        expect_refused(Json::parse(text));
    }
}

// JSON text cannot express these numbers, so they are put in after parsing. NaN compares false
// with both limits, so a test of the form "below minimum or above maximum" would let it pass.
TEST(WidgetLayout, NonFiniteNumbersAreRefused) {
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Json value = Json::parse(R"({"version": 1, "widgets": {"timing": {"x": 1, "y": 1, "scale": 1}}})");
        value["widgets"]["timing"]["scale"] = bad;
        expect_refused(value);
        // Scale is made valid again so that the second refusal can come from x alone. Negating
        // infinity also tries the lower end.
        value["widgets"]["timing"]["scale"] = 1;
        value["widgets"]["timing"]["x"] = -bad;
        expect_refused(value);
    }
}

TEST(WidgetLayout, PlacesPanels) {
    EXPECT_FALSE(places_panels(widget_layout()));
    EXPECT_TRUE(places_panels(
        widget_layout(Json::parse(R"({"version": 1, "widgets": {"coach": {"x": 1, "y": 1, "scale": 1}}})"))));
}

}  // namespace
}  // namespace pelmora::test
