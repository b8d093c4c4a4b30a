/*
 * Runs the program with --self-test in a child process and checks the JSON report, the screenshot
 * beside it and the exit status. The tests cover a full pass, an output directory that does not
 * exist, a bare file name and a screenshot that cannot be saved. The scratch directory is the
 * child's working directory, so relative output lands where the tests look.
 */
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

namespace fs = std::filesystem;
using pelmora::testing::ProcessResult;
using pelmora::testing::run_process;

namespace {

// A missing file gives an empty string, so callers have to check for that or let the parser reject
// it.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SelfTest : public pelmora::test::ScratchDirectory {
protected:
    // The output path is passed on as given; a relative one is resolved by the child against the
    // scratch directory.
    ProcessResult self_test(const std::string& output) const {
        // Whatever the caller's environment says, the self-test picks its own platform.
        return run_process({{PROGRAM, "--self-test", output}, {{"QT_QPA_PLATFORM", "xcb"}}, dir.string()},
                           std::chrono::seconds(120));
    }
};

}  // namespace

TEST_F(SelfTest, FullPassWritesAllEightKeysAndARealScreenshot) {
    const ProcessResult r = self_test((dir / "result.json").string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // Qt's and the engine's own diagnostics are silenced

    const std::string text = slurp(dir / "result.json");
    // Must stop the test here: back() on an empty string is undefined, and there would be nothing
    // to parse.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    // The ordered type keeps the keys as they stand in the file. The default type would sort them
    // and hide a wrong order from the comparison below.
    const auto result = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : result.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "platform", "qt_version", "reason", "settings_font_family",
                                              "settings_screenshot", "settings_version", "version"}));
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["reason"], "passed");
    EXPECT_EQ(result["platform"], "offscreen");
    EXPECT_EQ(result["version"], "development (source)");
    EXPECT_EQ(result["settings_version"], "development (source)");
    EXPECT_EQ(result["settings_screenshot"], "frozen-settings-version.png");
    // Compares with the Qt library loaded into this test process, so the program has to run on the
    // same Qt version.
    EXPECT_EQ(result["qt_version"], qVersion());
    EXPECT_FALSE(result["settings_font_family"].get<std::string>().empty());
    // Searching backwards from position 0 can match only at the very start. The raw text is used
    // because parsing loses the spaces after colons and commas.
    EXPECT_EQ(text.rfind(R"({"ok": true, "platform": "offscreen", "qt_version": ")", 0), 0u) << text;

    const QImage shot(QString::fromStdString((dir / "frozen-settings-version.png").string()));
    ASSERT_FALSE(shot.isNull());
    EXPECT_GE(shot.width(), 480);
    int orange = 0;  // the dialog's title is drawn in the brand colour
    for (int y = 0; y < shot.height() / 4; ++y) {
        // Counts exact matches only, so blended pixels at the edges of letters do not add to the
        // total. For a height of 400, rows 0 to 99 are searched.
        for (int x = 0; x < shot.width(); ++x) orange += shot.pixel(x, y) == qRgb(0xff, 0x80, 0x00) ? 1 : 0;
    }
    EXPECT_GT(orange, 20);
}

TEST_F(SelfTest, MissingOutputDirectoryWritesNothingAndFails) {
    const ProcessResult r = self_test((dir / "absent" / "result.json").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");
    // The missing parent must not be created on the way to failing.
    EXPECT_FALSE(fs::exists(dir / "absent"));
    // Nor may the screenshot fall back to the working directory.
    EXPECT_FALSE(fs::exists(dir / "frozen-settings-version.png"));
}

TEST_F(SelfTest, BareFileNamePutsTheScreenshotInTheWorkingDirectory) {
    const ProcessResult r = self_test("result.json");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(dir / "result.json"));
    EXPECT_TRUE(fs::exists(dir / "frozen-settings-version.png"));
}

TEST_F(SelfTest, UnsavableScreenshotEndsAtItsStageWithTheKeysSoFar) {
    // A directory with an entry inside occupies the screenshot's name, so the image cannot be
    // written there and the obstacle cannot be removed as an empty directory.
    fs::create_directories(dir / "frozen-settings-version.png" / "in-the-way");
    const ProcessResult r = self_test((dir / "result.json").string());
    EXPECT_EQ(r.status, 1);
    const auto result = nlohmann::ordered_json::parse(slurp(dir / "result.json"));
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["reason"], "settings_screenshot_failed");
    EXPECT_FALSE(result.contains("settings_screenshot"));
    // The font family is known before the screenshot is saved, so it stays in the report of the
    // failed run.
    EXPECT_TRUE(result.contains("settings_font_family"));
    // The eight keys of a full pass less settings_screenshot.
    EXPECT_EQ(result.size(), 7u);
}
