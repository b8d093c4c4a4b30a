#include <gtest/gtest.h>

#include <string>

#include "desktop_overlay/windows/executable_name.h"

namespace pelmora::test {
using detail::is_simulator_executable;
using detail::last_path_component;

namespace {

struct NameCase {
    std::u16string path;
    bool simulator;
};

// Readable ASCII for failure messages (a PrintTo would end up in the test names, where
// backslashes break them).
std::string shown(std::u16string_view path) {
    std::string out;
    for (char16_t unit : path) {
        out +=
            unit >= 0x20 && unit < 0x7F ? std::string(1, static_cast<char>(unit)) : "<U+" + std::to_string(unit) + ">";
    }
    return out;
}

class SimulatorExecutable : public testing::TestWithParam<NameCase> {};

TEST_P(SimulatorExecutable, RecognisedByTheFoldedLastComponent) {
    EXPECT_EQ(is_simulator_executable(GetParam().path), GetParam().simulator) << shown(GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SimulatorExecutable,
    ::testing::Values(
        NameCase{u"C:\\Program Files (x86)\\iRacing\\iRacingSim64DX11.exe", true},
        NameCase{u"D:\\IRACINGSIM64DX11.EXE", true}, NameCase{u"C:/games/iracing/iracingsim64dx11.exe", true},
        NameCase{u"C:iracingsim64dx11.exe", true},  // drive-relative
        NameCase{u"\\\\?\\C:\\iRacing\\iracingsim64dx11.exe", true},
        NameCase{u"\\\\nas\\games\\iRacing\\iracingsim64dx11.exe", true}, NameCase{u"iracingsim64dx11.exe", true},
        NameCase{u"C:\\iRacing\\iracing\u017Fim64dx11.exe", true},  // long s folds to s
        NameCase{u"C:\\iRacing\\IRACING\u017FIM64DX11.EXE", true},
        // U+0130 folds to "i" + U+0307 under full folding; only Turkic folding gives "i".
        NameCase{u"C:\\iRacing\\\u0130RACINGSIM64DX11.EXE", false},
        NameCase{u"C:\\iRacing\\iracing\u00DFim64dx11.exe", false},  // sharp s folds to "ss"
        NameCase{u"C:\\iRacing\\iracingsim64dx11.exe.bak", false},
        NameCase{u"C:\\iRacing\\iracingsim64dx11.exe\\launcher.exe", false},
        NameCase{u"C:\\iRacing\\iracingsim64dx12.exe", false}, NameCase{u"C:\\iRacing\\iracingsim64dx11.ex", false},
        NameCase{u"C:\\iRacing\\ iracingsim64dx11.exe", false},
        NameCase{u"\\\\server\\iracingsim64dx11.exe", false},         // a share name, not a file
        NameCase{u"C:\\iRacing\\iracingsim64dx11\xD800.exe", false},  // lone surrogate
        NameCase{u"C:\\iRacing\\", false}, NameCase{u"", false}));

TEST(LastPathComponentTest, NeverIncludesDriveOrRoot) {
    EXPECT_EQ(last_path_component(u"C:\\a\\b.exe"), u"b.exe");
    EXPECT_EQ(last_path_component(u"C:b.exe"), u"b.exe");
    EXPECT_EQ(last_path_component(u"C:\\"), u"");
    EXPECT_EQ(last_path_component(u"\\\\server\\share"), u"");
    EXPECT_EQ(last_path_component(u"\\\\server\\share\\x.exe"), u"x.exe");
    EXPECT_EQ(last_path_component(u"a/b\\c"), u"c");
}

}  // namespace
}  // namespace pelmora::test
