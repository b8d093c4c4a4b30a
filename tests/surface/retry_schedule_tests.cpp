// When the live surface loads again after a failure: the schedule alone, driven by a table of
// what happens to the surface.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_overlay/surface/retry_schedule.h"

namespace pelmora::test {
namespace {

// One case: what happens, in order, written as words:
//   F2000  a failure; the next load is due in 2000 ms      F-  a failure; no new wait
//   L      the due load is made                            H12.5  a healthy answer at 12.5 s
//   U      an unhealthy answer                             R  a load the user asked for
//   N1/N0  the network comes online: the due load is made at once, or nothing happens
struct Case {
    const char* name;
    const char* steps;
    double jitter = 0.0;
};

void run(const Case& c) {
    RetrySchedule schedule([&c] { return c.jitter; });
    std::istringstream steps(c.steps);
    std::string step;
    int index = 0;
    while (steps >> step) {
        SCOPED_TRACE("step " + std::to_string(++index) + " '" + step + "'");
        const std::string argument = step.substr(1);
        switch (step[0]) {
            case 'F': {
                const std::optional<int> wait = schedule.failed();
                if (argument == "-") {
                    EXPECT_FALSE(wait.has_value()) << *wait;
                } else {
                    ASSERT_TRUE(wait.has_value());
                    EXPECT_EQ(*wait, std::stoi(argument));
                }
                EXPECT_TRUE(schedule.due());
                break;
            }
            case 'L':
                schedule.loading();
                EXPECT_FALSE(schedule.due());
                break;
            case 'H':
                schedule.healthy(std::stod(argument));
                break;
            case 'U':
                schedule.unhealthy();
                break;
            case 'R':
                schedule.reset();
                EXPECT_FALSE(schedule.due());
                EXPECT_EQ(schedule.failures(), 0);
                break;
            case 'N':
                EXPECT_EQ(schedule.network_online(), argument == "1");
                break;
            default:
                FAIL() << "unknown step";
        }
    }
}

TEST(RetrySchedule, WaitsFromAFailureToTheNextLoad) {
    const std::vector<Case> cases = {
        {"doubling from 2 s up to a minute", "F2000 L F4000 L F8000 L F16000 L F32000 L F60000 L F60000 L F60000"},
        {"failures of an attempt that already failed count once", "F2000 F- F- L F4000 F- L F8000"},
        {"a minute of health starts over", "F2000 L F4000 L H100 H130 H160 F2000"},
        {"less than a minute of health does not", "F2000 L F4000 L H100 H159.9 F8000"},
        {"an unhealthy answer breaks the minute", "F2000 L H0 H30 U H31 H90 F4000 L H100 H160 F2000"},
        {"health counts again after a failure, from its first answer", "F2000 L H0 H59 F4000 L H70 H100 F8000"},
        {"the user's load starts over, a due one included", "F2000 L F4000 L F8000 R N0 F2000"},
        {"the network online makes only a due load", "N0 F2000 N1 L N0 H0 N0"},
        {"jitter shortens a wait by up to a tenth", "F1800 L F3600 L F7200", 0.999999},
        {"jitter never lengthens the longest wait", "F2000 L F4000 L F8000 L F16000 L F32000 L F60000 L F60000", 0.0},
        {"the longest wait with jitter", "F1900 L F3800 L F7600 L F15200 L F30400 L F57000 L F57000", 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

TEST(RetrySchedule, ManyFailuresStayAtTheLongestWait) {
    RetrySchedule schedule([] { return 0.0; });
    std::optional<int> wait;
    for (int i = 0; i < 200; ++i) {
        wait = schedule.failed();
        schedule.loading();
    }
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(*wait, RetrySchedule::LONGEST_WAIT_MS);
}

TEST(RetrySchedule, RandomJitterStaysWithinATenthBelowEachWait) {
    RetrySchedule schedule;
    for (int failure = 1; failure <= 8; ++failure) {
        const int full = failure >= 6 ? 60000 : 2000 << (failure - 1);
        const std::optional<int> wait = schedule.failed();
        ASSERT_TRUE(wait.has_value());
        EXPECT_LE(*wait, full);
        EXPECT_GE(*wait, full * 9 / 10);
        schedule.loading();
    }
}

}  // namespace
}  // namespace pelmora::test
