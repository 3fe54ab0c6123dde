// The kept recording of a failed dictation.
#include "kalvoora/app_kept.h"

#include <algorithm>
#include <iterator>

namespace kalvoora::app {

// Holds at most one recording in memory with a deadline read from the injected clock. The public
// operations take `lock_` and leave the work to drop_locked and expire_locked, which need it
// already held, as the mutex is not recursive. There is no timer: a recording past its time goes
// when available, take or expire next looks. Dropping overwrites the samples, while take passes
// them on intact.
void wipe(audio::Samples& samples) {
    volatile std::int16_t* p = samples.data();
    for (std::size_t i = 0; i < samples.size(); ++i) p[i] = 0;
    samples.clear();
    samples.shrink_to_fit();
}

KeptRecording::KeptRecording(base::Clock clock)
    : clock_(clock ? std::move(clock) : base::Clock(base::monotonic_seconds)) {}

KeptRecording::~KeptRecording() {
    drop();
}

bool KeptRecording::keep(const std::string& code, audio::Samples samples, std::string mode) {
    if (std::find(std::begin(KEPT_CODES), std::end(KEPT_CODES), code) == std::end(KEPT_CODES)) {
        wipe(samples);
        return false;
    }
    std::lock_guard<std::mutex> g(lock_);
    // Overwrites the older samples first; the assignment alone would release them uncleared.
    drop_locked();
    kept_ = Recording{std::move(samples), std::move(mode)};
    deadline_ = clock_() + KEEP_SECONDS;
    return true;
}

bool KeptRecording::available() {
    std::lock_guard<std::mutex> g(lock_);
    expire_locked();
    return kept_.has_value();
}

std::optional<KeptRecording::Recording> KeptRecording::take() {
    std::lock_guard<std::mutex> g(lock_);
    expire_locked();
    std::optional<Recording> out = std::move(kept_);
    // A moved-from optional still counts as holding a value, so it has to be emptied.
    kept_.reset();
    return out;
}

void KeptRecording::drop() {
    std::lock_guard<std::mutex> g(lock_);
    drop_locked();
}

bool KeptRecording::expire() {
    std::lock_guard<std::mutex> g(lock_);
    return expire_locked();
}

std::optional<double> KeptRecording::seconds_left() {
    std::lock_guard<std::mutex> g(lock_);
    if (!kept_) return std::nullopt;
    return std::max(0.0, deadline_ - clock_());
}

void KeptRecording::drop_locked() {
    if (!kept_) return;
    wipe(kept_->samples);
    kept_.reset();
}

bool KeptRecording::expire_locked() {
    // Kept at clock 1000, the deadline is 1600: at 1599.9 the recording stays, at 1600 it is
    // dropped.
    if (!kept_ || clock_() < deadline_) return false;
    drop_locked();
    return true;
}

}  // namespace kalvoora::app
