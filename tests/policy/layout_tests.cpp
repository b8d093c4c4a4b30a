#include "desktop_overlay/policy/layout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/policy/json_text.h"

namespace pelmora::test {
namespace {

using Json = nlohmann::ordered_json;
const std::string LAYOUT_ERROR = "Overlay layout is invalid.";

// Booleans and fractions must not slip in through implicit conversions.
static_assert(std::is_constructible_v<Layout, int, int, int>);
static_assert(std::is_constructible_v<Layout, long long>);
static_assert(!std::is_constructible_v<Layout, bool>);
static_assert(!std::is_constructible_v<Layout, double>);
static_assert(!std::is_constructible_v<Layout, int, bool, int>);
static_assert(!std::is_constructible_v<Layout, int, int, float>);

struct BoundsCase {
    PixelBox client;
    int size, horizontal, vertical;
    PixelBox overlay;
};

TEST(OverlayBounds, WorkedRows) {
    const std::vector<BoundsCase> cases = {
        {{0, 0, 1920, 1080}, 100, 50, 50, {0, 0, 1920, 1080}},
        {{0, 0, 2560, 1440}, 100, 50, 50, {0, 0, 2560, 1440}},
        {{0, 0, 2560, 1440}, 80, 33, 67, {169, 193, 2048, 1152}},
        {{0, 0, 3440, 1440}, 100, 50, 50, {440, 0, 2560, 1440}},
        {{0, 0, 3440, 1440}, 100, 0, 50, {0, 0, 2560, 1440}},
        {{0, 0, 3440, 1440}, 100, 100, 50, {880, 0, 2560, 1440}},
        {{0, 0, 1280, 1024}, 100, 50, 50, {0, 152, 1280, 720}},
        {{0, 0, 1920, 1200}, 100, 50, 50, {0, 60, 1920, 1080}},
        {{0, 0, 1366, 768}, 100, 50, 50, {0, 0, 1365, 768}},
        {{-1920, 0, 1920, 1080}, 75, 50, 50, {-1680, 135, 1440, 810}},
        {{-2560, -200, 2560, 1440}, 60, 10, 90, {-2458, 318, 1536, 864}},
        {{100, 50, 1600, 900}, 90, 50, 50, {180, 95, 1440, 810}},
        {{0, 0, 1920, 1080}, 50, 0, 0, {0, 0, 960, 540}},
        {{0, 0, 1920, 1080}, 50, 100, 100, {960, 540, 960, 540}},
        {{0, 0, 1921, 1080}, 100, 50, 50, {0, 0, 1920, 1080}},
        {{0, 0, 1923, 1080}, 100, 50, 50, {2, 0, 1920, 1080}},
        {{0, 0, 646, 1080}, 75, 50, 50, {80, 404, 485, 273}},
        {{0, 0, 800, 600}, 55, 25, 75, {90, 264, 440, 248}},
        {{0, 0, 1, 1}, 100, 50, 50, {0, 0, 1, 1}},
        {{0, 0, 1, 1}, 50, 50, 50, {0, 0, 0, 0}},
        // A free height of 1 and 3 at vertical 50: ties go to the even offset.
        {{0, 0, 1920, 1081}, 100, 50, 50, {0, 0, 1920, 1080}},
        {{0, 0, 1920, 1083}, 100, 50, 50, {0, 2, 1920, 1080}},
        // The product by the size comes before the division by 100: scaling by 0.75 would
        // give a width of 161.
        {{0, 0, 214, 1080}, 75, 50, 50, {27, 495, 160, 90}},
        // A 16:9 client at full size ignores the position.
        {{7, -9, 3840, 2160}, 100, 0, 100, {7, -9, 3840, 2160}},
    };
    for (const BoundsCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.client.x << "," << c.client.y << "," << c.client.width << ","
                                        << c.client.height << " @ " << c.size << "," << c.horizontal << ","
                                        << c.vertical);
        const PixelBox result = overlay_bounds(c.client, Layout(c.size, c.horizontal, c.vertical));
        EXPECT_EQ(result.x, c.overlay.x);
        EXPECT_EQ(result.y, c.overlay.y);
        EXPECT_EQ(result.width, c.overlay.width);
        EXPECT_EQ(result.height, c.overlay.height);
    }
}

TEST(OverlayBounds, AlwaysInsideTheClientAndFlushAtTheEnds) {
    const std::vector<PixelBox> clients = {
        {0, 0, 1, 1},           {0, 0, 2, 1},        {-32768, -5, 3, 2},
        {0, 0, 646, 1080},      {10, 20, 1366, 768}, {0, 0, 3440, 1440},
        {-2560, 0, 1080, 1920}, {5, 5, 7681, 4321},  {2147480000, 2147480000, 3647, 3647}};
    for (const PixelBox& client : clients) {
        for (int size : {50, 51, 67, 75, 99, 100}) {
            for (int position : {0, 1, 33, 50, 99, 100}) {
                SCOPED_TRACE(testing::Message()
                             << client.width << "x" << client.height << " size " << size << " position " << position);
                const PixelBox box = overlay_bounds(client, Layout(size, position, position));
                EXPECT_GE(box.width, 0);
                EXPECT_GE(box.height, 0);
                EXPECT_GE(box.x, client.x);
                EXPECT_GE(box.y, client.y);
                EXPECT_LE(box.x + box.width, client.x + client.width);
                EXPECT_LE(box.y + box.height, client.y + client.height);
                if (position == 0) {
                    EXPECT_EQ(box.x, client.x);
                    EXPECT_EQ(box.y, client.y);
                }
                if (position == 100) {
                    EXPECT_EQ(box.x + box.width, client.x + client.width);
                    EXPECT_EQ(box.y + box.height, client.y + client.height);
                }
            }
        }
    }
}

TEST(Layout, DefaultsAndCorners) {
    const Layout standard;
    EXPECT_EQ(standard.size(), 100);
    EXPECT_EQ(standard.horizontal(), 50);
    EXPECT_EQ(standard.vertical(), 50);
    EXPECT_EQ(Layout(50, 0, 0).size(), 50);
    EXPECT_EQ(Layout(100, 100, 100).vertical(), 100);
    EXPECT_EQ(Layout(80), Layout(80, 50, 50));
    EXPECT_NE(Layout(80, 50, 49), Layout(80, 50, 50));
}

TEST(Layout, OutOfRangeIsRefusedWithOneMessage) {
    const std::vector<std::vector<long long>> cases = {{49, 50, 50},  {101, 50, 50},         {100, 101, 50},
                                                       {100, -1, 50}, {100, 50, -1},         {100, 50, 101},
                                                       {0, 0, 0},     {4294967346LL, 50, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << "," << c[1] << "," << c[2]);
        try {
            Layout(c[0], c[1], c[2]);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidValueError& error) {
            EXPECT_EQ(error.what(), LAYOUT_ERROR);
        }
    }
}

struct MembersCase {
    std::string json;
    std::optional<Layout> layout;  // nothing: refused
};

TEST(Layout, FromStoredMembers) {
    const std::vector<MembersCase> cases = {
        {R"({})", Layout()},
        {R"({"size": 80})", Layout(80, 50, 50)},
        {R"({"vertical": 0, "size": 50, "horizontal": 100})", Layout(50, 100, 0)},
        {R"({"horizontal": -0})", Layout(100, 0, 50)},
        {R"({"size": 80.0})", std::nullopt},
        {R"({"size": 8e1})", std::nullopt},
        {R"({"size": true})", std::nullopt},
        {R"({"size": "80"})", std::nullopt},
        {R"({"size": null})", std::nullopt},
        {R"({"size": 49})", std::nullopt},
        {R"({"horizontal": 101})", std::nullopt},
        {R"({"vertical": -1})", std::nullopt},
        {R"({"size": 18446744073709551615})", std::nullopt},
        {R"({"size": 18446744073709551716})", std::nullopt},
        {R"({"size": -9223372036854775808})", std::nullopt},
        {R"({"size": 80, "opacity": 50})", std::nullopt},
        {R"({"Size": 80})", std::nullopt},
        {R"([80, 50, 50])", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(80)", std::nullopt},
    };
    for (const MembersCase& c : cases) {
        SCOPED_TRACE(c.json);
        const Json members = Json::parse(c.json);
        if (c.layout) {
            EXPECT_EQ(Layout::from_json(members), *c.layout);
            continue;
        }
        try {
            Layout::from_json(members);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidValueError& error) {
            EXPECT_EQ(error.what(), LAYOUT_ERROR);
        }
    }
}

TEST(Layout, WrittenMembersInOrderAndReadBack) {
    EXPECT_EQ(write_json(Layout().to_json()), R"({"size": 100, "horizontal": 50, "vertical": 50})");
    const Layout layout(55, 0, 100);
    EXPECT_EQ(write_json(layout.to_json()), R"({"size": 55, "horizontal": 0, "vertical": 100})");
    EXPECT_EQ(Layout::from_json(Json::parse(write_json(layout.to_json()))), layout);
}

}  // namespace
}  // namespace pelmora::test
