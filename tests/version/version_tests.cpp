/*
 * Checks how a version identity is parsed, written to build metadata, and read back and reported
 * by the running program. Parsing is a table of texts, each with its parts or its exact refusal
 * message. The writer, the command-line tool and the report work in a ScratchDirectory fixture,
 * and their results are compared byte by byte. Tests of the VERSION file beside the executable
 * change shared state, so their fixture saves it first and puts it back afterwards. The
 * preprocessor picks the tests: tool runs need a POSIX shell, and PELMORA_PACKAGED_TESTS decides
 * which behaviour of get_version is expected.
 */
#include <gtest/gtest.h>

#include <cstdio>
#ifdef _WIN32
#include <process.h>
#include <stdlib.h>
#else
#include <sys/wait.h>
#endif
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "desktop_overlay/failures.h"
#include "desktop_overlay/version/executable.h"
#include "desktop_overlay/version/version.h"
#include "tests/support/scratch_directory.h"

namespace pelmora::test {

namespace fs = std::filesystem;
using pelmora::InvalidValueError;

namespace {

// Binary mode keeps line ends as they are on disk, so comparisons with LINE_BREAK hold byte for
// byte. A file that cannot be opened reads as an empty string, so a test that must tell missing
// from empty asks fs::exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content and creates the file if needed, but not its directory. Binary mode
// keeps "\n" as one byte on Windows too.
void spit(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

using TempDir = pelmora::test::ScratchDirectory;

#ifndef _WIN32
// Runs a command line through the shell; returns its exit status.
int run_command(const std::string& command) {
    // On POSIX, std::system returns a wait status, not the exit code, so the code has to be
    // extracted. A command ended by a signal gives -1, which no exit code from 0 to 255 can equal.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes make the shell take the path as one argument, with spaces and dollar signs left
// literal.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }
#endif

}  // namespace

// One text and its outcome. With expected set, the text must parse to those four numbers and error
// is not looked at; without it, the text must be refused with exactly that error.
struct TupleCase {
    const char* text;
    std::optional<pelmora::VersionTuple> expected;
    std::string_view error;  // when refused
};

class VersionTupleTable : public ::testing::TestWithParam<TupleCase> {};

TEST_P(VersionTupleTable, ParsesOrRefusesWithItsMessage) {
    const TupleCase& c = GetParam();
    if (c.expected) {
        EXPECT_EQ(pelmora::version_tuple(c.text), *c.expected);
        return;
    }
    // Only InvalidValueError is caught; another exception type leaves the body, and GoogleTest
    // reports it as a failure. The whole message is compared, because the table tells apart
    // refusals for pattern, date and revision.
    try {
        pelmora::version_tuple(c.text);
        FAIL() << "accepted " << c.text;
    } catch (const InvalidValueError& failure) {
        EXPECT_EQ(std::string_view(failure.what()), c.error) << c.text;
    }
}

// The cases sit on the borders between the three refusals. A revision of 65535 passes and 65536 is
// out of range, but 100000 has six digits and already fails the pattern, as does 01 with its
// leading zero. For dates, 2000 is a leap year because 400 divides it, while 1900 is not, so 29
// February is accepted in one and refused in the other.
INSTANTIATE_TEST_SUITE_P(Identities, VersionTupleTable,
                         ::testing::Values(TupleCase{"2026.10.21.1", pelmora::VersionTuple{2026, 10, 21, 1}, {}},
                                           TupleCase{"2026.10.21.0", pelmora::VersionTuple{2026, 10, 21, 0}, {}},
                                           TupleCase{
                                               "2026.10.21.65535", pelmora::VersionTuple{2026, 10, 21, 65535}, {}},
                                           TupleCase{"2024.02.29.1", pelmora::VersionTuple{2024, 2, 29, 1}, {}},
                                           TupleCase{"2000.02.29.7", pelmora::VersionTuple{2000, 2, 29, 7}, {}},
                                           TupleCase{"0001.01.01.0", pelmora::VersionTuple{1, 1, 1, 0}, {}},
                                           TupleCase{"9999.12.31.99", pelmora::VersionTuple{9999, 12, 31, 99}, {}},
                                           TupleCase{"2026.10.21.65536", std::nullopt, pelmora::VERSION_REVISION_ERROR},
                                           TupleCase{"2026.10.21.99999", std::nullopt, pelmora::VERSION_REVISION_ERROR},
                                           TupleCase{"2026.10.21.100000", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{"2026.10.21.01", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{"2026.1.21.1", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{"26.10.21.1", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{"", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{"2026.10.21.1 ", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{" 2026.10.21.1", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{"2026.10.21.1\n", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{"2026.10.21.", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{"2026-10-21-1", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{"2026.10.21.1.2", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{"2026.10.21.+1", std::nullopt, pelmora::VERSION_PATTERN_ERROR},
                                           // Arabic-Indic digits are digits to some libraries, not here.
                                           TupleCase{"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa6.10.21.1", std::nullopt,
                                                     pelmora::VERSION_PATTERN_ERROR},
                                           TupleCase{"2023.02.29.1", std::nullopt, pelmora::VERSION_DATE_ERROR},
                                           TupleCase{"1900.02.29.1", std::nullopt, pelmora::VERSION_DATE_ERROR},
                                           TupleCase{"2026.13.01.1", std::nullopt, pelmora::VERSION_DATE_ERROR},
                                           TupleCase{"2026.00.10.1", std::nullopt, pelmora::VERSION_DATE_ERROR},
                                           TupleCase{"2026.04.31.1", std::nullopt, pelmora::VERSION_DATE_ERROR},
                                           TupleCase{"0000.01.01.1", std::nullopt, pelmora::VERSION_DATE_ERROR},
                                           // The date is judged before the revision.
                                           TupleCase{"2026.02.30.70000", std::nullopt, pelmora::VERSION_DATE_ERROR}));

using BuildMetadata = TempDir;

// Neither directory exists beforehand, so the writer has to create the whole chain. The resource
// writes the date parts as plain numbers, while its string values keep the identity as given.
TEST_F(BuildMetadata, WritesIdentityAndVersionResource) {
    const fs::path out = dir / "nested" / "deeper";
    pelmora::write_build_metadata(out, "2026.10.21.1");
    EXPECT_EQ(slurp(out / "VERSION"), "2026.10.21.1" + std::string(pelmora::LINE_BREAK));

    const std::string rc = slurp(out / "file_version_info.txt");
    // The block name and the Translation value must agree: 0409 and 04B0 in hexadecimal are 1033
    // and 1200 in decimal.
    for (const char* line :
         {"FILEVERSION 2026,10,21,1", "PRODUCTVERSION 2026,10,21,1", "FILEFLAGSMASK 0x3fL", "FILEFLAGS 0x0L",
          "FILEOS 0x40004L", "FILETYPE 0x1L", "FILESUBTYPE 0x0L", "BLOCK \"040904B0\"",
          "VALUE \"FileVersion\", \"2026.10.21.1\"", "VALUE \"ProductVersion\", \"2026.10.21.1\"",
          "VALUE \"OriginalFilename\", \"PelmoraOverlay.exe\"", "VALUE \"Translation\", 1033, 1200"}) {
        EXPECT_NE(rc.find(line), std::string::npos) << line;
    }
    // String entries stand in a fixed order.
    std::size_t at = 0;
    // Each search starts where the previous key was found, so a key that stands only before that
    // point counts as missing. The search is case-sensitive, so the FILEVERSION and PRODUCTVERSION
    // lines cannot stand in for the string entries.
    for (const char* key : {"CompanyName\", \"Pelmora\"", "FileDescription\", \"Pelmora Overlay\"", "FileVersion",
                            "InternalName\", \"PelmoraOverlay\"", "LegalCopyright", "OriginalFilename",
                            "ProductName\", \"Pelmora Overlay\"", "ProductVersion"}) {
        const std::size_t next = rc.find(key, at);
        ASSERT_NE(next, std::string::npos) << key << " missing or out of order";
        at = next;
    }
}

// No "2026" may survive in the resource, which shows that the numeric lines and the strings were
// all replaced. The month and day 01.02 become 1,2 in FILEVERSION.
TEST_F(BuildMetadata, SecondRunReplacesBothFiles) {
    pelmora::write_build_metadata(dir, "2026.10.21.1");
    pelmora::write_build_metadata(dir, "2027.01.02.3");
    EXPECT_EQ(slurp(dir / "VERSION"), "2027.01.02.3" + std::string(pelmora::LINE_BREAK));
    const std::string rc = slurp(dir / "file_version_info.txt");
    EXPECT_EQ(rc.find("2026"), std::string::npos);
    EXPECT_NE(rc.find("FILEVERSION 2027,1,2,3"), std::string::npos);
}

// The identity must be checked before any directory is made. One text breaks the pattern with its
// trailing space, the other has the right shape but names 30 February.
TEST_F(BuildMetadata, InvalidIdentityCreatesNothing) {
    const fs::path out = dir / "absent";
    EXPECT_THROW(pelmora::write_build_metadata(out, "2026.10.21.1 "), InvalidValueError);
    EXPECT_THROW(pelmora::write_build_metadata(out, "2026.02.30.1"), InvalidValueError);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(BuildMetadata, UnwritableDirectoryIsASystemFailure) {
    // A regular file stands where a parent directory is needed, so creating "sub" fails whatever
    // rights the user has. The failure must arrive as SystemError, not as the InvalidValueError
    // used for a bad identity.
    spit(dir / "file", "x");
    EXPECT_THROW(pelmora::write_build_metadata(dir / "file" / "sub", "2026.10.21.1"), pelmora::SystemError);
}

#ifndef _WIN32  // these run real host processes
TEST_F(BuildMetadata, WindresCompilesTheVersionResource) {
    // NOTFOUND is the mark CMake's find_program leaves when it finds nothing. Such a build skips
    // the test instead of failing it.
    if (std::string(WINDRES).empty() || std::string(WINDRES).find("NOTFOUND") != std::string::npos) {
        GTEST_SKIP() << "mingw-w64 windres is not installed";
    }
    // 65535 is the largest revision accepted and the largest value a 16-bit version field can
    // hold.
    pelmora::write_build_metadata(dir, "2026.10.21.65535");
    const fs::path object = dir / "version.o";
    ASSERT_EQ(
        run_command(std::string(WINDRES) + " -i " + quoted(dir / "file_version_info.txt") + " -o " + quoted(object)),
        0);
    // The compiled resource holds the strings in UTF-16.
    const std::string bytes = slurp(object);
    // The explicit length is needed because the text contains zero bytes: without it the string
    // would end after "P". PelmoraOverlay.exe has 18 characters, so 36 bytes in little-endian
    // UTF-16.
    const std::string utf16 = std::string("P\0e\0l\0m\0o\0r\0a\0O\0v\0e\0r\0l\0a\0y\0.\0e\0x\0e\0", 36);
    EXPECT_NE(bytes.find(utf16), std::string::npos);
}

using VersionTool = TempDir;

TEST_F(VersionTool, WrongArgumentCountPrintsUsageAndCreatesNothing) {
    const fs::path out = dir / "out";
    const fs::path err = dir / "stderr.txt";
    // The counts tried lie on both sides of the two arguments the tool takes: the directory alone
    // is too few, and a third word is too many.
    for (const std::string& args : {std::string(""), quoted(out), quoted(out) + " 2026.10.21.1 extra"}) {
        // The shell truncates the error file on each run, so the next comparison sees this run's
        // output alone. That file lies beside out, not inside it, so the redirection cannot create
        // the directory that must stay absent.
        EXPECT_EQ(run_command(std::string(VERSION_TOOL) + " " + args + " 2>" + quoted(err)), 1) << args;
        EXPECT_EQ(slurp(err), std::string(pelmora::VERSION_TOOL_USAGE) + "\n") << args;
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(VersionTool, WritesMetadataSilently) {
    const fs::path out = dir / "meta";
    const fs::path log = dir / "log.txt";
    // The order of the redirections matters: standard output goes to the log first, then standard
    // error follows it there. An empty log therefore proves that both were silent.
    EXPECT_EQ(run_command(std::string(VERSION_TOOL) + " " + quoted(out) + " 2026.10.21.1 >" + quoted(log) + " 2>&1"),
              0);
    EXPECT_EQ(slurp(log), "");
    EXPECT_EQ(slurp(out / "VERSION"), "2026.10.21.1" + std::string(pelmora::LINE_BREAK));
}

TEST_F(VersionTool, RefusesIdentityWithWhiteSpaceAndNamesTheRule) {
    const fs::path out = dir / "meta";
    const fs::path err = dir / "stderr.txt";
    // The inner double quotes carry the trailing space into the argument. Without them the shell
    // would drop it and the tool would receive a valid identity.
    EXPECT_EQ(run_command(std::string(VERSION_TOOL) + " " + quoted(out) + " \"2026.10.21.1 \" 2>" + quoted(err)), 1);
    EXPECT_EQ(slurp(err), std::string(pelmora::VERSION_PATTERN_ERROR) + "\n");
    // Both the date and the revision are wrong here, and the tool must print the message for the
    // date, the same order as in version_tuple.
    EXPECT_EQ(run_command(std::string(VERSION_TOOL) + " " + quoted(out) + " 2026.02.30.70000 2>" + quoted(err)), 1);
    EXPECT_EQ(slurp(err), std::string(pelmora::VERSION_DATE_ERROR) + "\n");
    EXPECT_FALSE(fs::exists(out));
}

#endif

using ReportVersion = TempDir;

TEST_F(ReportVersion, WritesIdentityToFileAndNothingToStandardOutput) {
    const fs::path out = dir / "identity.txt";
    // The old content is longer than the new, so a write that did not truncate would leave a tail
    // and fail the comparison.
    spit(out, "previous content that is longer than the identity");
    ::testing::internal::CaptureStdout();
    const int status = pelmora::report_version(out);
    // Fetching the captured text also ends the capture, so it has to be called before the test
    // ends.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(out), pelmora::get_version() + std::string(pelmora::LINE_BREAK));
}

TEST_F(ReportVersion, PrintsIdentityWithoutFile) {
    ::testing::internal::CaptureStdout();
    const int status = pelmora::report_version();
    // Standard output is compared with a plain "\n", whereas the file version of the report ends
    // in LINE_BREAK.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), pelmora::get_version() + "\n");
    EXPECT_EQ(status, 0);
}

// Unlike write_build_metadata, the report creates no directories. It turns the failure into status
// 1 instead of letting an exception out.
TEST_F(ReportVersion, MissingDirectoryGivesOne) {
    EXPECT_EQ(pelmora::report_version(dir / "absent" / "identity.txt"), 1);
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

// The VERSION file beside the running executable, restored afterwards.
class VersionBesideExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        file = pelmora::resource_directory() / "VERSION";
        if (fs::exists(file)) saved = slurp(file);
    }
    // GoogleTest runs this even after a fatal assertion in the test body, so the file is put back
    // then too. Where no file existed, fs::remove deletes what the test wrote and does nothing if
    // the test already removed it.
    void TearDown() override {
        if (saved) {
            spit(file, *saved);
        } else {
            fs::remove(file);
        }
    }
    fs::path file;
    // Unset means there was no file, which an empty string could not tell apart from an empty
    // file.
    std::optional<std::string> saved;
};

#ifndef PELMORA_PACKAGED_TESTS
// A valid identity, nonsense and no file at all give the same fixed text, so a stray VERSION file
// cannot change what a development build reports.
TEST_F(VersionBesideExecutable, DevelopmentBuildNeverReadsIt) {
    ASSERT_FALSE(pelmora::packaged_build());
    spit(file, "2026.10.21.1\n");
    EXPECT_EQ(pelmora::get_version(), "development (source)");
    spit(file, "not a version");
    EXPECT_EQ(pelmora::get_version(), "development (source)");
    fs::remove(file);
    EXPECT_EQ(pelmora::get_version(), "development (source)");
}
#else
// Nothing is written here: the VERSION file already beside the executable must hold
// RELEASE_VERSION. This is why the other tests of this fixture have to restore it.
TEST_F(VersionBesideExecutable, PackagedBuildReadsTheWrittenIdentity) {
    ASSERT_TRUE(pelmora::packaged_build());
    EXPECT_EQ(pelmora::get_version(), RELEASE_VERSION);
}

TEST_F(VersionBesideExecutable, PackagedBuildStripsWhiteSpaceButNotAByteOrderMark) {
    struct Case {
        std::string content;
        // Unset means the content must be refused.
        std::optional<std::string> expected;
    };
    // Some literals are split after a hexadecimal escape because the escape would otherwise
    // swallow the digits that follow, reading \x80 and 2026 as one number. White space is stripped
    // at the ends only, so the space inside "2026. 10.21.1" stays and breaks the pattern.
    const Case cases[] = {
        {"2026.10.21.1\n", "2026.10.21.1"},
        {"2026.10.21.1\r\n", "2026.10.21.1"},
        {" \t2026.10.21.1 \n\n", "2026.10.21.1"},
        {"\xe3\x80\x80"
         "2026.10.21.1\xc2\xa0",
         "2026.10.21.1"},  // ideographic and no-break space
        {"\xef\xbb\xbf"
         "2026.10.21.1\n",
         std::nullopt},                        // byte-order mark
        {"2026.10.21.1\xff\n", std::nullopt},  // not UTF-8
        {"2026. 10.21.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        spit(file, c.content);
        if (c.expected) {
            EXPECT_EQ(pelmora::get_version(), *c.expected) << c.content;
        } else {
            EXPECT_THROW(pelmora::get_version(), InvalidValueError) << c.content;
            // The same content that makes get_version throw must reach a caller of report_version
            // as status 1, not as an exception.
            EXPECT_EQ(pelmora::report_version(), 1);
        }
    }
}

// A missing file is a SystemError, while a file with bad content is an InvalidValueError. The
// identity must be looked up before the output file is opened, since opening it for writing would
// already empty it.
TEST_F(VersionBesideExecutable, PackagedBuildWithoutTheFileFails) {
    fs::remove(file);
    EXPECT_THROW(pelmora::get_version(), pelmora::SystemError);
    const fs::path scratch = pelmora::test::make_scratch_directory("pelmora-version-untouched");
    const fs::path out = scratch / "version.txt";
    spit(out, "keep");
    EXPECT_EQ(pelmora::report_version(out), 1);
    EXPECT_EQ(slurp(out), "keep");  // a failed lookup leaves the output file alone
    fs::remove_all(scratch);
}

#ifdef _WIN32
// WORKAROUND(UCRT): The C runtime's record of the program's name is empty for a narrow entry point on the UCRT,
// and anything may change it; the folder must come from the module itself.
TEST_F(VersionBesideExecutable, PackagedBuildFindsItsFolderWhateverTheRuntimeRecords) {
    // The runtime's variables point to writable characters, so string literals cannot be assigned
    // to them directly; these arrays can.
    static char elsewhere[] = "C:\\nowhere\\PelmoraOverlay.exe";
    static wchar_t elsewhere_wide[] = L"C:\\nowhere\\PelmoraOverlay.exe";
    static char empty[] = "";
    static wchar_t empty_wide[] = L"";
    const std::pair<char*, wchar_t*> records[] = {{elsewhere, elsewhere_wide}, {empty, empty_wide}};
    char* const narrow = _pgmptr;
    wchar_t* const wide = _wpgmptr;
    // The narrow and wide records change together, so a lookup that relied on either one would go
    // to the wrong folder.
    for (const auto& [record, record_wide] : records) {
        _pgmptr = record;
        _wpgmptr = record_wide;
        std::string version;
        // The exception is caught so that the lines restoring both pointers still run. Its message
        // then takes the place of the version, and the comparison below shows it.
        try {
            version = pelmora::get_version();
        } catch (const std::exception& failure) {
            version = failure.what();
        }
        _pgmptr = narrow;
        _wpgmptr = wide;
        EXPECT_EQ(version, RELEASE_VERSION) << record;
    }
}
#endif
#endif

// "--version FILE" through the program's own reading of its command line: the file name keeps
// characters that no ANSI code page has.
TEST(CommandLine, OutputFileNamesKeepEveryCharacter) {
    const fs::path folder = pelmora::test::make_scratch_directory("pelmora-command-line");
    // The char8_t literal tells fs::path that the text is UTF-8. On Windows, a plain char string
    // would be converted through the ANSI code page, which may lack these characters.
    const fs::path target = folder / fs::path(u8"\u03a9\u65e5\u672c-version.txt");
    const fs::path probe = pelmora::executable_directory() / ARGUMENT_PROBE_NAME;
#ifdef _WIN32
    // _wspawnl joins its arguments with spaces and adds no quotes, so a path with a space would
    // reach the probe as two arguments unless quoted here.
    const std::wstring argument = L"\"" + target.wstring() + L"\"";
    const intptr_t status = _wspawnl(_P_WAIT, probe.c_str(), probe.c_str(), L"--version", argument.c_str(), nullptr);
#else
    const int status = run_command(quoted(probe) + " --version " + quoted(target));
#endif
    // The probe returns 2 when it does not receive exactly "--version" and one name, and otherwise
    // the status of report_version, so the number shows which stage failed.
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(fs::exists(target));
    // The expected text comes from this process, so the probe has to be built in the same mode,
    // development or packaged, to report the same identity.
    EXPECT_EQ(slurp(target), pelmora::get_version() + std::string(pelmora::LINE_BREAK));
    fs::remove_all(folder);
}

}  // namespace pelmora::test
