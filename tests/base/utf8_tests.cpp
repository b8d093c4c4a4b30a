/*
 * Checks the UTF-8 helpers in three ways: decoding step by step, counting code points, and
 * encoding followed by decoding. The decoding tests turn a text into a list of results and end
 * positions, so they show both what was recognised and how many bytes a bad sequence used up. The
 * counting tests expect a flaw anywhere to void the whole count.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop_overlay/base/utf8.h"

namespace pelmora::test {
namespace {

// What the decoder makes of a text: a code point, or nothing, for each step, and where each
// step ends.
struct Step {
    std::optional<char32_t> code_point;
    // Offset just past the bytes used by this step, counted from the start of the text and not
    // from the previous step.
    std::size_t end;
    bool operator==(const Step&) const = default;
};

std::vector<Step> steps(std::string_view text) {
    std::vector<Step> out;
    for (std::size_t pos = 0; pos < text.size();) {
        // The call moves pos forward, on bad input too; the loop relies on that to end. For E2 82
        // 41 it gives nothing and moves pos to 2, then gives 0x41 and moves it to 3.
        const auto code_point = detail::next_code_point(text, pos);
        out.push_back({code_point, pos});
    }
    return out;
}

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. Code points
// appear in decimal, so 0x41 ending at 1 prints as 65@1.
void PrintTo(const Step& step, std::ostream* os) {
    *os << (step.code_point ? std::to_string(*step.code_point) : std::string("none")) << "@" << step.end;
}

struct DecodeCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string text;
    std::vector<Step> expected;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesScalarValuesAndSkipsOnlyTheMaximalSubpartOfABadSequence) {
    // F0 9F 98 is a valid beginning cut short, so it is skipped in one step of three bytes. In ED
    // A0 80 the second byte may not follow ED, so each byte fails on its own.
    EXPECT_EQ(steps(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decoding,
    ::testing::Values(
        DecodeCase{"ascii", "A\x7F", {{0x41, 1}, {0x7F, 2}}},
        DecodeCase{
            "two_three_four_bytes", "\xC2\x80\xE2\x82\xAC\xF0\x9F\x98\x80", {{0x80, 2}, {0x20AC, 5}, {0x1F600, 9}}},
        DecodeCase{"edges_of_the_ranges",
                   "\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
                   {{0x7FF, 2}, {0x800, 5}, {0xD7FF, 8}, {0xE000, 11}, {0x10FFFF, 15}}},
        DecodeCase{"overlong_two_bytes", "\xC0\xAF", {{std::nullopt, 1}, {std::nullopt, 2}}},
        DecodeCase{"overlong_three_bytes", "\xE0\x80\x80", {{std::nullopt, 1}, {std::nullopt, 2}, {std::nullopt, 3}}},
        DecodeCase{"surrogate", "\xED\xA0\x80", {{std::nullopt, 1}, {std::nullopt, 2}, {std::nullopt, 3}}},
        DecodeCase{"above_the_last_scalar",
                   "\xF4\x90\x80\x80",
                   {{std::nullopt, 1}, {std::nullopt, 2}, {std::nullopt, 3}, {std::nullopt, 4}}},
        DecodeCase{"truncated_at_the_end", "\xF0\x9F\x98", {{std::nullopt, 3}}},
        DecodeCase{"truncated_before_ascii",
                   "\xE2\x82"
                   "A",
                   {{std::nullopt, 2}, {0x41, 3}}},
        DecodeCase{"lone_continuation_and_invalid_leads",
                   "\x80\xF5\xFF",
                   {{std::nullopt, 1}, {std::nullopt, 2}, {std::nullopt, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodePointCount, CountsWellFormedTextAndRefusesAnyFlaw) {
    EXPECT_EQ(detail::code_point_count(""), 0u);
    // One, two and four bytes: seven bytes in all, but three code points.
    EXPECT_EQ(detail::code_point_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    EXPECT_EQ(detail::code_point_count("abc\xC3"), std::nullopt);
    // The bytes have the three-byte pattern but would encode the surrogate 0xDFFF, which is not a
    // scalar value.
    EXPECT_EQ(detail::code_point_count("\xED\xBF\xBF"), std::nullopt);
}

TEST(AppendUtf8, WritesWhatTheDecoderReadsBack) {
    for (const char32_t code_point :
         {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xD7FF', U'\xE000', U'\xFFFD', U'\x10000', U'\x10FFFF'}) {
        // Fresh for each code point, because the helper appends. The values sit at the edges of
        // the one- to four-byte lengths and on both sides of the surrogate gap.
        std::string text;
        detail::append_utf8(text, code_point);
        std::size_t pos = 0;
        EXPECT_EQ(detail::next_code_point(text, pos), code_point);
        // Shows that the decoder used everything written, with no stray bytes behind the sequence.
        EXPECT_EQ(pos, text.size());
    }
}

}  // namespace
}  // namespace pelmora::test
