// Turns the hotkey's stream of signals (repeats while held, bounces after the release) into real
// presses and releases, and decides whether a release ends the recording.
#pragma once

#include <mutex>
#include <optional>

#include "kalvoora/base.h"

namespace kalvoora::presslogic {

inline constexpr double HOLD_THRESHOLD = 0.4;  // held this long: push-to-talk
inline constexpr double DEBOUNCE_AFTER_RELEASE =
    0.25;  // press signals ignored this long after a release

// Shared by the hotkey thread (press) and the release watcher (release): each operation is one
// indivisible step.
class PressTracker {
  public:
    explicit PressTracker(base::Clock clock = {}, double debounce = DEBOUNCE_AFTER_RELEASE);

    bool is_down() const;
    // True for a real press; false for a repeat or a bounce, which is counted in ignored().
    bool press();
    // Seconds since the accepted press (0.0 without one); opens the debounce window.
    double release();
    // The same, with the held time measured to `up_at` (when the key was first seen up) while
    // the debounce window opens now.
    double release_at(double up_at);

    long long ignored() const;
    void set_ignored(long long value);

    double debounce() const { return debounce_; }

  private:
    base::Clock clock_;
    double debounce_;
    mutable std::mutex lock_;
    std::optional<double> down_at_;
    double released_at_;
    long long ignored_ = 0;
};

bool stop_on_release(bool started_by_this_press, double held, double threshold = HOLD_THRESHOLD);

}  // namespace kalvoora::presslogic
