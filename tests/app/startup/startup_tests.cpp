/*
 * Runs two executables, PROGRAM and PROBE, as child processes and judges start-up from outside, by
 * exit status, output and the files left in a scratch directory. The fixture builds the launch
 * descriptions, and a test may change their environment before it starts the child. A test that
 * must act while the child runs uses ChildProcess; the others wait for the finished result of
 * run_process. The PROBE tests follow a normal start through argument check, data directory, lock,
 * tray wait and controller, and its NOTICE and CONTROLLER lines show how far it got.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "desktop_overlay/policy/feed_origin.h"
#include "desktop_overlay/version/version.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

namespace pelmora::test {

namespace fs = std::filesystem;
using pelmora::test::ChildProcess;
using pelmora::test::ProcessResult;
using pelmora::test::ProcessSpec;
using pelmora::test::run_process;

namespace {

// Without an X display there is nothing to follow the simulator on.
const std::string PLATFORM =
    "Pelmora Overlay needs an X11 display (X11, or XWayland in a Wayland session), and none could be opened.\n";
// Compared with the whole of standard error, so the wording and the final line break are both part
// of the contract.
const std::string ARGUMENTS =
    "Open Pelmora Overlay without command-line arguments; configure its private link in Settings.\n";

// A file that cannot be opened reads as an empty string, not as an error, so a comparison with
// non-empty text also proves that the file exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both launch descriptions make the scratch directory the working directory and point output and
// data paths into it, so one test's files do not reach another's expectations.
class Scratch : public pelmora::test::ScratchDirectory {
protected:
    // The program itself, with a platform plug-in that cannot load (any Qt application object
    // made on the way would abort the process) and no display.
    ProcessSpec program(std::vector<std::string> args) const {
        // The arguments come in by value, so putting the executable in front changes this copy and
        // not the caller's list.
        args.insert(args.begin(), PROGRAM);
        return {args,
                {{"QT_QPA_PLATFORM", "no-such-platform"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
                dir.string()};
    }

    // Normal start with the platform answer "Windows" and an offscreen platform. Where no tray
    // comes, the wait for one is short unless a test says otherwise.
    ProcessSpec probe(std::vector<std::string> args = {}, bool tray = true) const {
        // PROBE_RELEASE names a file that does not exist yet; a test that holds the probe open
        // creates it later to let the probe end.
        args.insert(args.begin(), PROBE);
        return {args,
                {{"QT_QPA_PLATFORM", "offscreen"},
                 {"XDG_DATA_HOME", (dir / "AppData" / "Local").string()},
                 {"PROBE_TRAY", tray ? "1" : "0"},
                 {"PROBE_TRAY_WAIT_MS", "300"},
                 {"PROBE_RELEASE", (dir / "release").string()}},
                dir.string()};
    }

    // Has to match the XDG_DATA_HOME set in probe(). It only computes the path: AppData and Local
    // do not exist beforehand, so the start under test must make the parents too.
    fs::path data() const { return dir / "AppData" / "Local" / "PelmoraOverlay"; }
};

}  // namespace

using CommandLine = Scratch;

TEST_F(CommandLine, VersionAlonePrintsIdentityWithoutAnyGui) {
    const ProcessResult r = run_process(program({"--version"}));
    // With a platform plug-in that cannot load, status 0 shows that the version is answered before
    // any GUI object is made.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "development (source)\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, VersionWithFileWritesItAndPrintsNothing) {
    const ProcessResult r = run_process(program({"--version", (dir / "id.txt").string()}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The file ends with LINE_BREAK, whereas the printed form above ends with a plain newline; the
    // two endings are checked separately.
    EXPECT_EQ(slurp(dir / "id.txt"), std::string("development (source)") + std::string(pelmora::LINE_BREAK));
}

TEST_F(CommandLine, VersionIntoMissingDirectoryFails) {
    const ProcessResult r = run_process(program({"--version", (dir / "no" / "id.txt").string()}));
    EXPECT_EQ(r.status, 1);
    // The joined text is empty only if both streams are, so the failure is told by the status
    // alone.
    EXPECT_EQ(r.out + r.err, "");
}

TEST_F(CommandLine, EverythingElseIsANormalStartRefusedWithoutADisplay) {
    // Where the program cannot run, the platform refusal comes first, arguments or not.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"--version", "a", "b"},
        {"--self-test"},
        {"--self-test", "a", "b"},
        {"-V"},
        {"--VERSION"},
        {"--Self-Test", "out.json"},
        {"x", "--version"},
        {"https://feed.pelmora.example/sim-overlay#key=abc"},
    };
    // The lines are near misses of the accepted forms: --version with two operands instead of none
    // or one, --self-test with none or two, other letter case, and --version in second place. The
    // empty line shows that the same refusal comes without arguments.
    for (const auto& line : lines) {
        const ProcessResult r = run_process(program(line));
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(line);
        EXPECT_EQ(r.err, PLATFORM) << ::testing::PrintToString(line);
        EXPECT_EQ(r.out, "");
    }
}

using NormalStart = Scratch;

TEST_F(NormalStart, AnyArgumentIsRefusedBeforeAnythingIsCreated) {
    // The first element spells out its type so that the list's element type can be deduced; the
    // bare braces after it then convert to the same vector type.
    for (const std::vector<std::string>& line :
         {std::vector<std::string>{"--version", "a", "b"}, {"--self-test"}, {"-V"}, {"link"}}) {
        const ProcessResult r = run_process(probe(line));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, ARGUMENTS);
        EXPECT_EQ(r.out, "");
    }
    // The four runs share one scratch directory, so a single check after the loop covers them all.
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(NormalStart, CleansBrowserDebugVariablesAndKeepsOthers) {
    ProcessSpec launch = probe();
    launch.env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    launch.env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--no-sandbox";
    launch.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "9222";
    // Shares the QTWEBENGINE_ prefix with the three variables above but must survive, which rules
    // out clearing by prefix.
    launch.env["QTWEBENGINE_LOOKALIKE"] = "kept";
    const ProcessResult r = run_process(launch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("env QTWEBENGINE_DISABLE_SANDBOX=<unset>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("env QTWEBENGINE_CHROMIUM_FLAGS=<unset>"), std::string::npos);
    EXPECT_NE(r.out.find("env QTWEBENGINE_REMOTE_DEBUGGING=<unset>"), std::string::npos);
    EXPECT_NE(r.out.find("env QTWEBENGINE_LOOKALIKE=kept"), std::string::npos);
    EXPECT_NE(r.out.find("name Pelmora Overlay quit-on-last-window 0 share-gl 1"), std::string::npos);
}

TEST_F(NormalStart, MakesDataDirectoryWithParentsAndReleasesLockAtTheEnd) {
    const ProcessResult r = run_process(probe());
    EXPECT_EQ(r.status, 0) << r.err;
    // The line break at the end of the expected text pins the end of the path: a directory that
    // merely begins with data() would not match.
    EXPECT_NE(r.out.find("CONTROLLER directory " + data().string() + "\n"), std::string::npos) << r.out;
    // The controller is handed the policy of the build's own feed origin.
    EXPECT_NE(r.out.find("CONTROLLER origin " + std::string(pelmora::FEED_ORIGIN) + "\n"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(data()));
    // The lock goes with the process while the directory stays, so the next start finds the
    // directory but no lock.
    EXPECT_FALSE(fs::exists(data() / "app.lock"));
}

TEST_F(NormalStart, ExistingDataDirectoryIsUsedUnchanged) {
    fs::create_directories(data());
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the child starts.
    std::ofstream(data() / "settings.dpapi", std::ios::binary) << "opaque";
    const ProcessResult r = run_process(probe());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(data() / "settings.dpapi"), "opaque");
}

TEST_F(NormalStart, UnusableDataFolderEndsWithAWarningAndStatusOne) {
    // A plain file cannot have entries beneath it, so creating a folder under this path fails
    // whatever the user's permissions are.
    std::ofstream(dir / "occupied") << "a file where the folder should be";
    struct Base {
        // No value and an empty string are different cases: the variable is absent in one and
        // present but empty in the other. The table tries both.
        std::optional<std::string> data_home;
        std::optional<std::string> home;
    };
    // A relative data home is ignored, as the base directory rules say, and so is a relative home.
    const std::vector<Base> bases = {
        {(dir / "occupied").string(), dir.string()},
        {std::nullopt, std::nullopt},
        {std::string(), std::string()},
        {"relative", "relative-home"},
        {std::nullopt, (dir / "occupied").string()},
    };
    // In the first case HOME is usable but the absolute data home is not, and the start must still
    // fail instead of falling back to HOME. The last case reaches the occupied path through HOME
    // because no data home is given.
    for (const auto& base : bases) {
        ProcessSpec launch = probe();
        launch.env["XDG_DATA_HOME"] = base.data_home;
        launch.env["HOME"] = base.home;
        const ProcessResult r = run_process(launch);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("NOTICE no-data-directory | Pelmora Overlay | Pelmora Overlay could not create "
                             "its data folder."),
                  std::string::npos)
            << r.out;
        // The start must stop at the notice; a CONTROLLER line would mean that it went on without
        // a data folder.
        EXPECT_EQ(r.out.find("CONTROLLER"), std::string::npos);
    }
}

TEST_F(NormalStart, SecondInstanceIsToldAndLeavesTheFirstAlone) {
    ProcessSpec first_spec = probe();
    first_spec.env["PROBE_CONTROLLER"] = "hold";
    ChildProcess first(first_spec);
    // The second start may begin only once the first is this far. Otherwise the second could take
    // the lock itself and the test would check the wrong process.
    ASSERT_TRUE(first.wait_for_output("CONTROLLER directory", std::chrono::seconds(30))) << first.current_output();
    ASSERT_TRUE(fs::exists(data() / "app.lock"));
    // Kept to compare after the second start, which must neither remove the lock nor write its own
    // content into it.
    const std::string lock_before = slurp(data() / "app.lock");

    // Even without a tray, the running instance is what the second start reports, at once: it
    // would be ended long before a two-minute wait for a tray was over.
    ProcessSpec second_spec = probe({}, /*tray=*/false);
    second_spec.env["PROBE_TRAY_WAIT_MS"] = "120000";
    const ProcessResult second = run_process(second_spec, std::chrono::seconds(30));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("NOTICE already-running | Pelmora Overlay | The overlay is already running. "
                              "Use its orange P tray icon for Settings, Hide or Quit."),
              std::string::npos)
        << second.out;
    EXPECT_EQ(second.out.find("CONTROLLER"), std::string::npos);
    EXPECT_EQ(slurp(data() / "app.lock"), lock_before);

    // Creates the file named by PROBE_RELEASE, which ends the first probe's hold.
    std::ofstream(dir / "release") << "go";
    const ProcessResult ended = first.finish(std::chrono::seconds(30));
    EXPECT_EQ(ended.status, 7);  // the status the event loop ended with
    // The lock outlived the second start and disappears only now, with the process that took it.
    EXPECT_FALSE(fs::exists(data() / "app.lock"));
}

TEST_F(NormalStart, NoTrayWarnsOnlyAfterTheWaitReturnsOneAndReleasesTheLock) {
    ProcessSpec launch = probe({}, /*tray=*/false);
    launch.env["PROBE_TRAY_WAIT_MS"] = "1500";
    // Taken before the child is launched, so its launch time counts as well. The check below is a
    // lower bound only: a warning given before 1500 ms have passed fails, a slow machine does not.
    const auto begin = std::chrono::steady_clock::now();
    const ProcessResult r = run_process(launch);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("NOTICE no-tray | Pelmora Overlay | A Windows system tray is required to keep the "
                         "overlay controls available."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("CONTROLLER"), std::string::npos);
    EXPECT_FALSE(fs::exists(data() / "app.lock"));

    // A second start in the same data directory, this time with a tray, proves that the lock can
    // really be taken again, beyond its file being gone.
    const ProcessResult next = run_process(probe());
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out.find("already-running"), std::string::npos) << next.out;
    EXPECT_NE(next.out.find("CONTROLLER directory"), std::string::npos);
}

TEST_F(NormalStart, TrayThatComesDuringTheWaitIsTakenAtOnce) {
    ProcessSpec launch = probe();
    // Ties the tray answer to the existence of the file named in the next line, so the test
    // decides when the tray appears.
    launch.env["PROBE_TRAY"] = "file";
    launch.env["PROBE_TRAY_FILE"] = (dir / "tray").string();
    launch.env["PROBE_TRAY_WAIT_MS"] = "120000";
    ChildProcess start(launch);
    // The lock is taken right before the tray is asked for.
    for (int i = 0; i < 1500 && !fs::exists(data() / "app.lock"); ++i) {
        // At most 1500 rounds of 20 ms, about 30 s. The loop also ends when the bound is reached,
        // so the assertion after it has to tell the two outcomes apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(data() / "app.lock")) << start.current_output();
    // Gives a start that wrongly ignores the missing tray time to print its CONTROLLER line, which
    // the next check would then find.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(start.current_output().find("CONTROLLER"), std::string::npos) << start.current_output();

    std::ofstream(dir / "tray") << "up";
    // Far less than the wait's bound: it goes on as soon as the tray is there.
    const ProcessResult r = start.finish(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("CONTROLLER directory"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("NOTICE"), std::string::npos) << r.out;
}

}  // namespace pelmora::test
