// The recording of a dictation that failed on the service's side, kept in memory so that the
// user can have it recognised again instead of speaking once more.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "kalvoora/audio.h"
#include "kalvoora/base.h"

namespace kalvoora::app {

// Codes after which a recording is kept: the service failed (connection, Gemini's quota or
// overload), not the user (no key, no microphone, nothing heard).
inline constexpr const char* KEPT_CODES[] = {"E3", "E6", "E7"};
inline constexpr double KEEP_SECONDS = 600;

// One recording at most, never written anywhere; its samples are overwritten whenever it is
// dropped. Every operation is one indivisible step (the process thread keeps and drops, the
// tray thread asks and takes, the GUI thread asks).
class KeptRecording {
  public:
    struct Recording {
        audio::Samples samples;
        std::string mode;  // the mode the recording was made in
    };

    explicit KeptRecording(base::Clock clock = {});
    ~KeptRecording();  // drops (quit)
    KeptRecording(const KeptRecording&) = delete;
    KeptRecording& operator=(const KeptRecording&) = delete;

    // After a failed recognition: keeps the recording for KEEP_SECONDS when `code` is one of
    // KEPT_CODES, in place of any kept before; otherwise keeps nothing new (a recording kept
    // before stays). True when this one is kept. Samples not kept are wiped.
    bool keep(const std::string& code, audio::Samples samples, std::string mode);
    // Whether one is kept now; one past its time is dropped here.
    bool available();
    // The kept recording, handed over for a retry: nothing is kept afterwards.
    std::optional<Recording> take();
    // After a success (of a retry or a new recording), at quit, or past the deadline: wiped.
    void drop();
    // Drops one past its time (true when it dropped one now); cheap enough for every tick of the
    // GUI loop.
    bool expire();
    // Seconds until the one kept is past its time (0 when it is already); none when none is kept.
    std::optional<double> seconds_left();

  private:
    void drop_locked();
    bool expire_locked();

    base::Clock clock_;
    std::mutex lock_;
    std::optional<Recording> kept_;
    double deadline_ = 0;
};

// Overwrites the samples in a way the optimiser keeps, then releases their memory.
void wipe(audio::Samples& samples);

}  // namespace kalvoora::app
