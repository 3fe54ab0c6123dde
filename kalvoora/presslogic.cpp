/*
 * Works from two times kept under one lock: when the accepted press went down and when the last
 * release came. press() tests both, and either release call clears the first and renews the
 * second.
 */
#include "kalvoora/presslogic.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kalvoora::presslogic {

PressTracker::PressTracker(base::Clock clock, double debounce)
    : clock_(clock ? std::move(clock) : base::Clock(base::monotonic_seconds)),
      debounce_(debounce),
      // Minus infinity: the very first press can never fall inside a debounce window.
      released_at_(-std::numeric_limits<double>::infinity()) {}

bool PressTracker::is_down() const {
    std::lock_guard guard(lock_);
    return down_at_.has_value();
}

bool PressTracker::press() {
    std::lock_guard guard(lock_);
    const double now = clock_();
    // With the default 0.25, a release at 10.0 rejects a press at 10.2 and accepts one at 10.25.
    if (down_at_ || now - released_at_ < debounce_) {
        ++ignored_;
        return false;
    }
    down_at_ = now;
    return true;
}

double PressTracker::release() {
    std::lock_guard guard(lock_);
    const double now = clock_();
    const double held = down_at_ ? now - *down_at_ : 0.0;
    down_at_.reset();
    // Set without an accepted press too, so a stray release also opens the window.
    released_at_ = now;
    return held;
}

double PressTracker::release_at(double up_at) {
    std::lock_guard guard(lock_);
    // An up_at before the press counts as 0.0 held, not as a negative time.
    const double held = down_at_ ? std::max(0.0, up_at - *down_at_) : 0.0;
    down_at_.reset();
    released_at_ = clock_();
    return held;
}

long long PressTracker::ignored() const {
    std::lock_guard guard(lock_);
    return ignored_;
}

void PressTracker::set_ignored(long long value) {
    std::lock_guard guard(lock_);
    ignored_ = value;
}

bool stop_on_release(bool started_by_this_press, double held, double threshold) {
    return started_by_this_press && held >= threshold;
}

}  // namespace kalvoora::presslogic
