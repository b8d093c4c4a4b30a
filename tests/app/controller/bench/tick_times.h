/*
 * Runs a callable many times in a row, keeps the duration of each call and reduces them to the
 * figures of one printed line.
 */
#pragma once

// Follow ticks timed one by one: the median and the worst of many.

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace pelmora::test {

struct TickTimes {
    int ticks = 0;
    double median_us = 0;
    double worst_us = 0;
};

template <class Tick>
TickTimes time_ticks(int ticks, Tick&& tick) {
    std::vector<qint64> spent;
    spent.reserve(static_cast<std::size_t>(ticks));
    QElapsedTimer clock;
    for (int i = 0; i < ticks; ++i) {
        clock.start();
        tick();
        spent.push_back(clock.nsecsElapsed());
    }
    std::sort(spent.begin(), spent.end());
    // Needs at least one tick. An even count takes the upper middle value, so 2000 ticks give
    // spent[1000]; nanoseconds become microseconds.
    return {ticks, static_cast<double>(spent[spent.size() / 2]) / 1000.0, static_cast<double>(spent.back()) / 1000.0};
}

inline void print_ticks(const char* what, const TickTimes& times) {
    // A median of 50 us gives 50 * 10 / 1e6 * 100 = 0.05 %.
    std::printf(
        "%s: median %.1f us, worst %.1f us per tick (%d ticks; the median is %.4f %% of one core at 10 ticks/s)\n",
        what, times.median_us, times.worst_us, times.ticks, times.median_us * 10 / 1e6 * 100);
}

}  // namespace pelmora::test
