#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace pelmora::test {
namespace {

TEST(ScratchName, KeepsLettersDigitsDotsDashesAndUnderscoresOnly) {
    const struct {
        const char* text;
        const char* name;
    } cases[] = {
        {"pelmora-Store-Saves_1.2", "pelmora-Store-Saves_1.2"},
        {"pelmora-Cases/StoredRecords-AreValidatedAgainOnLoad/minimal",
         "pelmora-Cases_StoredRecords-AreValidatedAgainOnLoad_minimal"},
        {"a\\b:c d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"caf\xc3\xa9", "caf__"},
        {"/", "_"},
    };
    for (const auto& c : cases) EXPECT_EQ(scratch_name(c.text), c.name) << c.text;
}

// Instantiated under a prefix, so the names are "Nested/Scratch.*/<param>": two slashes.
class Scratch : public ScratchDirectory, public ::testing::WithParamInterface<int> {};

TEST_P(Scratch, FolderIsFreshAndRightInTheTemporaryFolder) {
    ASSERT_FALSE(dir.empty());
    // Windows names the temporary folder with a trailing separator.
    fs::path temporary = fs::temp_directory_path();
    if (!temporary.has_filename()) temporary = temporary.parent_path();
    EXPECT_EQ(dir.parent_path(), temporary);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
}

INSTANTIATE_TEST_SUITE_P(Nested, Scratch, ::testing::Values(0, 1));

void set_temporary_folder(const fs::path& folder) {
#ifdef _WIN32
    _putenv_s("TMP", folder.string().c_str());
    _putenv_s("TEMP", folder.string().c_str());
#else
    setenv("TMPDIR", folder.c_str(), 1);
#endif
}

}  // namespace
}  // namespace pelmora::test

// The fixtures run on a temporary folder that is empty when the program starts, as on a
// machine that never ran the tests: nothing an earlier run left can make them pass.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const fs::path empty = pelmora::test::make_scratch_directory("pelmora-empty-temporary-folder");
    pelmora::test::set_temporary_folder(empty);
    const int status = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(empty, ec);
    return status;
}
