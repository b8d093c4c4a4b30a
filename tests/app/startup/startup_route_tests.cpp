// Normal start with the real engine on the local sample feed, in a real process: the system is
// asked for the feed's route only once the tray icon and the controller exist, and however long
// the question takes, neither the start nor the end waits for it; the first load does, and then
// succeeds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

namespace pelmora::test {
namespace {

using namespace std::chrono_literals;

class StartRoute : public ScratchDirectory {
protected:
    ProcessSpec probe() const {
        return {{PROBE},
                {{"QT_QPA_PLATFORM", "offscreen"},
                 {"XDG_DATA_HOME", (dir / "AppData" / "Local").string()},
                 {"PROBE_TRAY", "1"},
                 {"PROBE_CONTROLLER", "feed"},
                 {"PROBE_ROUTE", "held"},
                 {"PROBE_ROUTE_RELEASE", (dir / "route").string()},
                 {"PROBE_RELEASE", (dir / "release").string()}},
                dir.string()};
    }
    void let(const char* file) const { std::ofstream(dir / file) << "go"; }
};

// Proven by order, not by a clock: the question is held until the test lets it through, and
// the controller and its tray icon are up before it is even asked.
TEST_F(StartRoute, ComesUpBeforeTheRouteIsAskedAndTheFirstLoadWaitsForIt) {
    ChildProcess start(probe());
    ASSERT_TRUE(start.wait_for_output("ROUTE asked", 60s)) << start.current_output();
    ASSERT_TRUE(start.wait_for_output("FEED loading", 30s)) << start.current_output();
    const std::string asked = start.current_output();
    const std::size_t tray = asked.find("CONTROLLER tray");
    ASSERT_NE(tray, std::string::npos) << asked;
    EXPECT_LT(tray, asked.find("ROUTE asked")) << asked;
    EXPECT_NE(asked.find("ROUTE asked on-gui-thread 0"), std::string::npos) << asked;

    // The surface's load is under way and waits at the relay: nothing reaches the feed.
    std::this_thread::sleep_for(3s);
    const std::string held = start.current_output();
    EXPECT_EQ(held.find("FEED first request"), std::string::npos) << held;
    EXPECT_EQ(held.find("FEED healthy"), std::string::npos) << held;

    let("route");
    ASSERT_TRUE(start.wait_for_output("FEED healthy", 30s)) << start.current_output();
    const std::string answered = start.current_output();
    EXPECT_LT(answered.find("ROUTE answered"), answered.find("FEED first request")) << answered;
    let("release");
    const ProcessResult ended = start.finish(30s);
    EXPECT_EQ(ended.status, 7) << ended.out << ended.err;
}

// Quit while the question is still out (automatic proxy detection can take tens of seconds):
// the program ends without waiting for it. Proven by order, not by a clock: the question is
// held until a file appears that the test never makes, yet the process has ended, with the
// status its event loop ended with.
TEST_F(StartRoute, EndsWithoutWaitingForAQuestionStillOut) {
    ChildProcess start(probe());
    ASSERT_TRUE(start.wait_for_output("ROUTE asked", 60s)) << start.current_output();
    ASSERT_TRUE(start.wait_for_output("FEED loading", 30s)) << start.current_output();
    let("release");
    const ProcessResult ended = start.finish(30s);
    EXPECT_EQ(ended.status, 7) << ended.out << ended.err;
    EXPECT_EQ(ended.out.find("ROUTE answered"), std::string::npos) << ended.out;
    EXPECT_EQ(ended.out.find("FEED healthy"), std::string::npos) << ended.out;
}

}  // namespace
}  // namespace pelmora::test
