/*
 * Pins down the JSON writer from four sides: exact text for chosen values, equality after parsing
 * the text back, refusal of values JSON cannot carry, and use of a caller's memory resource.
 * Values are built as ordered_json, which keeps members in insertion order, so the expected texts
 * depend on the order in which a test adds its keys. The memory test relies on a counting resource
 * that must outlive the string written into it.
 */
#include "desktop_overlay/policy/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/layout.h"
#include "desktop_overlay/policy/widget_layout.h"

namespace pelmora::test {
namespace {

using Json = nlohmann::ordered_json;

// One value with the exact text expected for it. The text also labels the case when it fails.
struct TextCase {
    Json value;
    std::string text;
};

// The object with "b" before "a" shows that keys are written in the order they came, not sorted.
// The input without regular spacing shows that the writer sets its own: one space after each comma
// and colon, none inside the brackets.
TEST(WriteJson, CompactOneLineForm) {
    const std::vector<TextCase> cases = {
        {nullptr, "null"},
        {true, "true"},
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {Json::parse(R"({"b": [1, 2.5, "x", null, false], "a": {}, "c": [[]]})"),
         R"({"b": [1, 2.5, "x", null, false], "a": {}, "c": [[]]})"},
        {Json::parse(R"({ "a" :1,"b":[ 2 ,3 ]})"), R"({"a": 1, "b": [2, 3]})"},
        {-1, "-1"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        // Fractional numbers: shortest text, and never without a fraction or exponent.
        {1.0, "1.0"},
        {80.0, "80.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {860.5, "860.5"},
        {1e300, "1e+300"},
        {1e21, "1e+21"},
        {1e-7, "1e-07"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        // Strings: quote, backslash and control characters escaped; everything outside
        // ASCII as \u escapes, surrogate pairs beyond the BMP.
        {"plain / text", R"("plain / text")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\t\x01\x1F\x7F", R"("\u000a\u0009\u0001\u001f\u007f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\xC3\xA9\xE2\x80\xA2\xEF\xBF\xBF", R"("\u00e9\u2022\uffff")"},
        {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", R"("\ud83d\ude00\udbff\udfff")"},
        {Json{{"\xC3\xA9", 1}}, R"({"\u00e9": 1})"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write_json(c.value), c.text);
    }
}

TEST(WriteJson, NumbersReadBackExactlyAndKeepTheirKind) {
    // Values whose shortest decimal text is easy to get wrong. 9007199254740993 is 2^53 + 1, which
    // a double cannot hold, so the literal is already 9007199254740992 before it is written.
    const std::vector<double> doubles = {0.1,
                                         1.0 / 3,
                                         2.0 / 3 * 1e-300,
                                         123456789.125,
                                         9007199254740993.0,
                                         1e16,
                                         0.30000000000000004,
                                         484.50000000000006,
                                         -2.5e-8,
                                         1.5};
    for (const double d : doubles) {
        SCOPED_TRACE(d);
        const Json back = Json::parse(write_json(d));
        // Stops the test if the number came back as an integer, as a whole value like 1e16 would
        // if written with neither fraction nor exponent.
        ASSERT_TRUE(back.is_number_float());
        const double read = back.get<double>();
        // Compares the bytes, which is stricter than ==: that would accept 0.0 for -0.0 and allow
        // no NaN.
        EXPECT_EQ(std::memcmp(&read, &d, sizeof d), 0);
    }
    // The parser tells the kinds apart by the text alone: 1 is an integer, 1.0 and 1e0 are
    // floating. Writing the second as "1" would turn it into an integer on the next read.
    const Json whole = Json::parse(write_json(Json::parse("[1, 1.0, 1e0]")));
    EXPECT_TRUE(whole[0].is_number_integer());
    EXPECT_TRUE(whole[1].is_number_float());
    EXPECT_TRUE(whole[2].is_number_float());
}

TEST(WriteJson, StringsReadBackUnchanged) {
    const std::string text = "a\"\\\n\x01\x7F \xC3\xA9\xF0\x9F\x98\x80 /</script>";
    const std::string written = write_json(text);
    for (const char c : written) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_EQ(Json::parse(written).get<std::string>(), text);
}

// JSON has no form for NaN, infinities or binary data. The strings are malformed UTF-8 in
// different ways: 0xFF occurs in no sequence, 0xC3 lacks its second byte, ED A0 80 encodes the
// surrogate U+D800, and C0 AF is an overlong slash. Two cases sit inside an object, one as a
// member's value and one as a key, so the check has to reach both.
TEST(WriteJson, RefusesWhatCannotBeWritten) {
    const std::vector<Json> cases = {
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        Json{{"x", -std::numeric_limits<double>::infinity()}},
        "\xFF",
        "a\xC3",
        "\xED\xA0\x80",
        Json{{"\xC0\xAF", 1}},
        Json::binary({1, 2}),
    };
    for (const Json& value : cases) {
        EXPECT_THROW(write_json(value), InvalidValueError);
    }
}

// Fixes the full text of a record, so a change to the default layout, the empty panel document or
// the order of keys shows up here.
TEST(WriteJson, SettingsRecordShape) {
    Json record = Json::object();
    record["url"] = "https://feed.pelmora.example/sim-overlay?preset=broadcast&transparent=1#key=k";
    record["layout"] = Layout().to_json();
    record["panels"] = widget_layout();
    EXPECT_EQ(write_json(record),
              R"({"url": "https://feed.pelmora.example/sim-overlay?preset=broadcast&transparent=1#key=k", )"
              R"("layout": {"size": 100, "horizontal": 50, "vertical": 50}, )"
              R"("panels": {"version": 1, "widgets": {}}})");
}

// Hands out memory and counts the buffers taken and given back.
class CountingMemory : public std::pmr::memory_resource {
public:
    // The difference between the two counts is the number of buffers still held.
    int taken = 0;
    int given_back = 0;

private:
    // Passes size and alignment on unchanged, since the matching deallocation must name the same
    // ones to the same underlying resource.
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        ++taken;
        return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    void do_deallocate(void* memory, std::size_t bytes, std::size_t alignment) override {
        ++given_back;
        std::pmr::new_delete_resource()->deallocate(memory, bytes, alignment);
    }
    // Equal only to itself, so a container will not treat another instance's buffers as ones it
    // may give back here, which would upset the counts.
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(WriteJson, InGivenMemoryTheSameTextWithEveryBufferFromThere) {
    Json record = Json::object();
    record["url"] = "https://feed.pelmora.example/sim-overlay?preset=broadcast&transparent=1#key=k";
    record["panels"] = Json::parse(R"({"version": 1, "widgets": {"fuel": {"x": 40, "y": 860.5, "scale": 1.25}}})");
    CountingMemory memory;
    {
        const std::pmr::string text = write_json(record, &memory);
        // Copied into a std::string because the two string types have different allocators and do
        // not compare directly.
        EXPECT_EQ(std::string(text), write_json(record));
        EXPECT_EQ(text.get_allocator().resource(), &memory);
        EXPECT_GT(memory.taken, 1);  // the text outgrew its first buffers, and gave them back here
        // While the text lives it holds one buffer: with 4 taken, 3 must be back.
        EXPECT_EQ(memory.given_back, memory.taken - 1);
    }
    // The block above has ended, so the string's destructor has returned the last buffer and the
    // counts must meet.
    EXPECT_EQ(memory.given_back, memory.taken);
}

}  // namespace
}  // namespace pelmora::test
