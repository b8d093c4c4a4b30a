// The waits that tests and the demo drive the program with: real event loops of their own,
// ended by a condition, a signal or a time limit, and safe to nest.
#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/event_loop.h"

namespace pelmora::test {
namespace {

struct TimerCase {
    const char* name;
    int true_after_ms;  // when a timer makes the condition true; negative: never
    int timeout_ms;
    bool holds;
};

TEST(WaitUntil, HoldsExactlyWhenTheConditionComesTrueInTime) {
    const TimerCase cases[] = {
        {"true before the wait", -2, 100, true},
        {"made true by a timer", 30, 10000, true},
        {"made true by a timer after the limit", 2000, 50, false},
        {"never true", -1, 100, false},
    };
    for (const TimerCase& c : cases) {
        bool flag = c.true_after_ms == -2;
        QObject context;
        if (c.true_after_ms >= 0) QTimer::singleShot(c.true_after_ms, &context, [&] { flag = true; });
        EXPECT_EQ(wait_until([&] { return flag; }, c.timeout_ms), c.holds) << c.name;
    }
}

TEST(WaitUntil, EndsOnTheCallersSignalOnlyWhenTheConditionHolds) {
    // The loop is quit twice early, the condition holding only the second time.
    QEventLoop loop;
    int quits = 0;
    QTimer quitter;
    QObject::connect(&quitter, &QTimer::timeout, &loop, [&] {
        ++quits;
        loop.quit();
        if (quits == 2) quitter.stop();
    });
    quitter.start(20);
    const auto second_quit = [&] { return quits >= 2; };
    EXPECT_TRUE(wait_until(loop, second_quit, 10000));
    EXPECT_EQ(quits, 2);
}

TEST(WaitUntil, NestsWithoutEnteringACheckTwice) {
    // Each check of the outer condition runs a wait of its own, as a script's answer does.
    int depth = 0;
    int deepest = 0;
    int checks = 0;
    const bool held = wait_until(
        [&] {
            ++depth;
            deepest = std::max(deepest, depth);
            int inner_ticks = 0;
            QObject context;
            QTimer::singleShot(10, &context, [&] { ++inner_ticks; });
            const bool inner = wait_until([&] { return inner_ticks > 0; }, 10000);
            --depth;
            return inner && ++checks == 4;
        },
        20000);
    EXPECT_TRUE(held);
    EXPECT_EQ(deepest, 1);
}

TEST(WaitUntil, StopsCheckingOnceItsLimitPassesDuringANestedWait) {
    // Each check waits longer than the outer limit; the outer wait still ends, after few checks.
    int checks = 0;
    const bool held = wait_until(
        [&] {
            ++checks;
            wait_until([] { return false; }, 150);
            return false;
        },
        50);
    EXPECT_FALSE(held);
    EXPECT_LE(checks, 4);
}

TEST(Settle, RunsTimersAndScheduledDeletions) {
    int fired = 0;
    QObject context;
    QTimer::singleShot(0, &context, [&] { ++fired; });
    QTimer::singleShot(20, &context, [&] { ++fired; });
    QPointer<QObject> doomed = new QObject;
    doomed->deleteLater();
    settle(100);
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(doomed.isNull());
}

TEST(WaitUntil, StillRunsEventsAfterTheApplicationWasToldToQuit) {
    QObject context;
    QTimer::singleShot(0, &context, [] { QCoreApplication::exit(0); });
    settle(20);
    bool flag = false;
    QTimer::singleShot(20, &context, [&] { flag = true; });
    EXPECT_TRUE(wait_until([&] { return flag; }, 5000));
}

}  // namespace
}  // namespace pelmora::test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
