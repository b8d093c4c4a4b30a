#pragma once

// When the live surface loads its feed again after a failure that a new load may mend. No Qt
// and no clock of its own: the surface tells it what happened, and when.

#include <functional>
#include <optional>

namespace pelmora {

// About 2 s after the first failure, the wait doubling with each failure that follows, up to a
// minute. A minute of health, or a load the user asks for, starts over; a page that fails soon
// after each recovery keeps slowing down.
class RetrySchedule {
public:
    static constexpr int FIRST_WAIT_MS = 2000;
    static constexpr int LONGEST_WAIT_MS = 60000;
    static constexpr double SETTLED_SECONDS = 60.0;

    // `jitter` gives a number in [0, 1): each wait is shortened by up to a tenth of it, so that
    // hosts that failed together do not all come back together. None: a random one.
    explicit RetrySchedule(std::function<double()> jitter = {});

    // A failure that a new load may mend: the wait before that load, in milliseconds. None
    // while a load is already due: the failure belongs to an attempt that has failed before.
    std::optional<int> failed();
    // The load that was due is made now.
    void loading() { due_ = false; }
    // A healthy answer of the page at `now` (monotonic seconds).
    void healthy(double now);
    // The page answered, but not healthy: its health is broken, though no load would mend it.
    void unhealthy() { healthy_since_.reset(); }
    // A load the user asked for: start over.
    void reset();
    // The system reports the network online: whether the due load is to be made at once.
    bool network_online() const { return due_; }

    bool due() const { return due_; }
    // Failures since the schedule last started over.
    int failures() const { return failures_; }

private:
    std::function<double()> jitter_;
    int failures_ = 0;
    bool due_ = false;
    std::optional<double> healthy_since_;
};

}  // namespace pelmora
