/*
 * Runs the real program with --self-test as a child process inside a scratch directory, then
 * judges it by exit status, silent output, the JSON result and the screenshot saved beside it.
 * Failing runs are provoked through the file system: an absent folder, a name already taken, a
 * package without plug-ins. The last fixture instead calls the font stage within the test process,
 * so it has to restore the environment variable which that stage reads and changes.
 */
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "desktop_overlay/self_test/self_test.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

namespace pelmora::test {

namespace fs = std::filesystem;
using pelmora::test::ProcessResult;
using pelmora::test::run_process;

namespace {

// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SelfTest : public pelmora::test::ScratchDirectory {
protected:
    // The child's working directory is the scratch directory, which is where a relative output
    // name ends up.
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
    // Must stop the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    // ordered_json keeps the order found in the file. Plain json would sort the keys itself and
    // hide a wrongly ordered result.
    const auto result = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : result.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "platform", "qt_version", "reason", "settings_font_family",
                                              "settings_screenshot", "settings_version", "version"}));
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["reason"], "passed");
    // The child was started with xcb in its environment, so this shows that the program overrode
    // it.
    EXPECT_EQ(result["platform"], "offscreen");
    EXPECT_EQ(result["version"], "development (source)");
    EXPECT_EQ(result["settings_version"], "development (source)");
    EXPECT_EQ(result["settings_screenshot"], "frozen-settings-version.png");
    // qVersion() reports the Qt loaded by the test process, so test and program have to run on the
    // same Qt.
    EXPECT_EQ(result["qt_version"], qVersion());
    EXPECT_FALSE(result["settings_font_family"].get<std::string>().empty());
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test, spacing included.
    EXPECT_EQ(text.rfind(R"({"ok": true, "platform": "offscreen", "qt_version": ")", 0), 0u) << text;

    const QImage shot(QString::fromStdString((dir / "frozen-settings-version.png").string()));
    ASSERT_FALSE(shot.isNull());
    EXPECT_GE(shot.width(), 480);
    int orange = 0;  // the dialog's title is drawn in the brand colour
    // Only the top quarter is scanned, and only exact, opaque matches count; blended pixels at the
    // edges of letters do not.
    for (int y = 0; y < shot.height() / 4; ++y) {
        for (int x = 0; x < shot.width(); ++x) orange += shot.pixel(x, y) == qRgb(0xff, 0x80, 0x00) ? 1 : 0;
    }
    EXPECT_GT(orange, 20);
}

// The missing folder must not be created, and the exit status is the only sign of failure.
TEST_F(SelfTest, MissingOutputDirectoryWritesNothingAndFails) {
    const ProcessResult r = self_test((dir / "absent" / "result.json").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(fs::exists(dir / "absent"));
    EXPECT_FALSE(fs::exists(dir / "frozen-settings-version.png"));
}

// A bare name has no parent path from which to derive the screenshot's folder.
TEST_F(SelfTest, BareFileNamePutsTheScreenshotInTheWorkingDirectory) {
    const ProcessResult r = self_test("result.json");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(dir / "result.json"));
    EXPECT_TRUE(fs::exists(dir / "frozen-settings-version.png"));
}

TEST_F(SelfTest, UnsavableScreenshotEndsAtItsStageWithTheKeysSoFar) {
    // A folder under the screenshot's name makes saving fail even for a user whom file permissions
    // would not stop. Because it is not empty, a plain remove cannot clear it either.
    fs::create_directories(dir / "frozen-settings-version.png" / "in-the-way");
    const ProcessResult r = self_test((dir / "result.json").string());
    EXPECT_EQ(r.status, 1);
    const auto result = nlohmann::ordered_json::parse(slurp(dir / "result.json"));
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["reason"], "settings_screenshot_failed");
    EXPECT_FALSE(result.contains("settings_screenshot"));
    EXPECT_TRUE(result.contains("settings_font_family"));
    // The eight keys of a full pass less settings_screenshot.
    EXPECT_EQ(result.size(), 7u);
}

TEST_F(SelfTest, RuntimeThatCannotStartStillWritesItsResult) {
    // A copy of the program whose qt.conf points the plug-ins at a folder that is not there, as
    // in a broken package: no platform plug-in can load, and Qt gives up with a fatal error.
    const fs::path program = dir / "package" / "PelmoraOverlay";
    // copy_file does not create missing parent folders.
    fs::create_directories(program.parent_path());
    fs::copy_file(PROGRAM, program);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts. Qt looks for qt.conf beside the executable.
    std::ofstream(program.parent_path() / "qt.conf") << "[Paths]\nPlugins = missing-plugins\n";

    // An inherited value in either variable could lead Qt to working plug-ins and spoil the setup.
    const ProcessResult r =
        run_process({{program.string(), "--self-test", (dir / "result.json").string()},
                     {{"QT_PLUGIN_PATH", std::nullopt}, {"QT_QPA_PLATFORM_PLUGIN_PATH", std::nullopt}},
                     dir.string()},
                    std::chrono::seconds(120));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");
    // Only three keys are expected, with nothing that depends on a started Qt. The json delimiter
    // is needed because the text itself contains a closing parenthesis followed by a quote, which
    // would end a plain raw string.
    EXPECT_EQ(slurp(dir / "result.json"),
              R"json({"ok": false, "reason": "runtime_import_failed", "version": "development (source)"})json");
    EXPECT_FALSE(fs::exists(dir / "frozen-settings-version.png"));
}

// The font stage runs only on Windows; here it runs on its own, over the variable it reads.
class FontDirectory : public pelmora::test::ScratchDirectory {
protected:
    void SetUp() override {
        ScratchDirectory::SetUp();
        // qgetenv returns an empty array both for an unset and for an empty variable, so the
        // optional records which it was.
        saved_ = qEnvironmentVariableIsSet("QT_QPA_FONTDIR") ? std::optional(qgetenv("QT_QPA_FONTDIR")) : std::nullopt;
    }
    // The environment belongs to the whole process and is inherited by its children, so a leftover
    // value would reach later tests.
    void TearDown() override {
        if (saved_) {
            qputenv("QT_QPA_FONTDIR", *saved_);
        } else {
            qunsetenv("QT_QPA_FONTDIR");
        }
        ScratchDirectory::TearDown();
    }

private:
    std::optional<QByteArray> saved_;
};

// An unset variable is filled from the system root, and keeps the derived path even when that
// folder is missing, as with Bare/Fonts. A value already present is judged as it stands, with no
// fallback to the system's fonts.
TEST_F(FontDirectory, NeedsSystemRootAndAValueThatNamesAFolder) {
    fs::create_directories(dir / "Windows" / "Fonts");
    fs::create_directories(dir / "Bare");
    const QString windows = QString::fromStdString((dir / "Windows").string());
    const QString fonts = QString::fromStdString((dir / "Windows" / "Fonts").string());
    const QString elsewhere = QString::fromStdString(dir.string());
    struct Case {
        const char* name;
        std::optional<QString> value;  // QT_QPA_FONTDIR before; none: not set
        QString system_root;
        bool ok;
        QString value_after;
    };
    const Case cases[] = {
        {"unset: the system's fonts", std::nullopt, windows, true, fonts},
        {"unset, no Fonts folder", std::nullopt, QString::fromStdString((dir / "Bare").string()), false,
         QString::fromStdString((dir / "Bare" / "Fonts").string())},
        {"no SystemRoot", std::nullopt, QString(), false, QString()},
        {"a folder of the user's is kept", elsewhere, windows, true, elsewhere},
        {"a missing folder", QString::fromStdString((dir / "absent").string()), windows, false,
         QString::fromStdString((dir / "absent").string())},
        {"empty names no folder", QString(), windows, false, QString()},
    };
    for (const Case& c : cases) {
        // The variable is set afresh for each case because the previous call may have changed it.
        // An empty QString still counts as a value here: it sets the variable to nothing, which
        // differs from leaving it unset.
        if (c.value) {
            qputenv("QT_QPA_FONTDIR", c.value->toUtf8());
        } else {
            qunsetenv("QT_QPA_FONTDIR");
        }
        EXPECT_EQ(pelmora::detail::use_font_directory(c.system_root), c.ok) << c.name;
        // Unset and empty both read back as an empty string, so this check does not tell them
        // apart.
        EXPECT_EQ(qEnvironmentVariable("QT_QPA_FONTDIR"), c.value_after) << c.name;
    }
}

}  // namespace pelmora::test
