// When the live surface loads its feed again after a failure that a new load may mend.
#include "desktop_overlay/surface/retry_schedule.h"

#include <algorithm>
#include <random>
#include <utility>

namespace pelmora {

namespace {
double random_fraction() {
    static std::mt19937 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}
}  // namespace

RetrySchedule::RetrySchedule(std::function<double()> jitter)
    : jitter_(jitter ? std::move(jitter) : std::function<double()>(random_fraction)) {}

std::optional<int> RetrySchedule::failed() {
    healthy_since_.reset();
    if (due_) return std::nullopt;
    due_ = true;
    ++failures_;
    int wait = FIRST_WAIT_MS;
    // The third failure waits 2000 * 2 * 2 = 8000 ms. The sixth reaches 64000, which the next line
    // cuts to 60000. Stopping at the limit also keeps the product from overflowing however long
    // the failures go on.
    for (int step = 1; step < failures_ && wait < LONGEST_WAIT_MS; ++step) wait *= 2;
    wait = std::min(wait, LONGEST_WAIT_MS);
    const double fraction = std::clamp(jitter_(), 0.0, 1.0);
    return static_cast<int>(wait * (1.0 - fraction / 10.0));
}

void RetrySchedule::healthy(double now) {
    if (!healthy_since_) {
        // Later healthy answers keep this first time, so the minute is measured from the start of
        // an unbroken run and not from the last answer.
        healthy_since_ = now;
    } else if (now - *healthy_since_ >= SETTLED_SECONDS) {
        failures_ = 0;
    }
}

void RetrySchedule::reset() {
    failures_ = 0;
    due_ = false;
    healthy_since_.reset();
}

}  // namespace pelmora
