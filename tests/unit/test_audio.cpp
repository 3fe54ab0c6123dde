/*
 * Covers the audio code from framing and the adaptive speech threshold through the usability
 * check, statistics, WAV packing and level curve to the recorder. The pure functions get synthetic
 * samples whose results can be worked out by hand. The recorder runs over FakeDevice, whose
 * streams call its block callback from their own driver thread, while FakeClock supplies the time
 * and Warnings collects its log lines. deliver() waits until the callback has handled the blocks,
 * so tests can read the level right after it. stop() returns before the stream is closed, so
 * counters that depend on the close are read after wait_closed().
 */
#include "kalvoora/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kalvoora/logsetup.h"

namespace audio = kalvoora::audio;
using audio::Samples;

namespace {

Samples constant(std::size_t n, std::int16_t value) {
    // Parentheses are needed: with braces the two values would be taken as the elements of the
    // vector.
    return Samples(n, value);
}

// `frames` frames of 480 samples, frame i filled with values[i].
Samples frames_of(const std::vector<std::int16_t>& values) {
    Samples out;
    // 480 samples are one 30 ms frame at 16 kHz, so each value becomes the level of exactly one
    // frame.
    for (const std::int16_t v : values) out.insert(out.end(), 480, v);
    return out;
}

// Reads little-endian by starting at the highest byte: 24 7D 00 00 gives 0x7D24, which is 32036.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the others.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
    // The shift binds tighter than the OR, so only the second byte is moved up.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

// --- framing and the adaptive threshold -----------------------------------------------------

TEST(AudioFrames, WholeFramesOnlyAndTheTrailingPartialFrameIsDropped) {
    struct Case {
        std::size_t samples;
        std::size_t frames;
    };
    // The counts are whole divisions by 480: 1000 gives 2 with 40 samples left over, and 16000
    // gives 33 with 160 left over.
    for (const Case c :
         {Case{0, 0}, Case{479, 0}, Case{480, 1}, Case{959, 1}, Case{1000, 2}, Case{16000, 33}}) {
        EXPECT_EQ(audio::frame_rms(constant(c.samples, 7)).size(), c.frames)
            << c.samples << " samples";
    }
    // The rate sets the frame length: 30 ms at 8 kHz is 240 samples.
    EXPECT_EQ(audio::frame_rms(constant(1000, 7), 8000).size(), 4u);
}

TEST(AudioFrames, EachFrameIsTheRootMeanSquareOfItsOwnSamples) {
    Samples s = frames_of({300, 0, -1000});
    // Index 480 is the first sample of the second frame, so a frame boundary off by one would move
    // its energy into the first frame.
    s[480] = 480;  // one sample of 480 in a silent frame: sqrt(480^2 / 480) = sqrt(480)
    const std::vector<float> rms = audio::frame_rms(s);
    ASSERT_EQ(rms.size(), 3u);
    EXPECT_FLOAT_EQ(rms[0], 300.0f);
    EXPECT_FLOAT_EQ(rms[1], std::sqrt(480.0f));
    EXPECT_FLOAT_EQ(rms[2], 1000.0f);
}

TEST(AudioFrames, PartialFrameCountsForStatsButNotForSpeech) {
    // 960 silent samples, then 40 loud ones that only the statistics see.
    Samples s(1000, 0);
    std::fill(s.begin() + 960, s.end(), 30000);
    // The two frames end at sample 959, so the loud samples 960 to 999 never form a frame of their
    // own.
    EXPECT_EQ(audio::frame_rms(s), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(audio::voiced_seconds(s), 0.0);
    const audio::AudioStats stats = audio::audio_stats(s);
    EXPECT_EQ(stats.seconds, 0.06);  // 0.0625 s
    EXPECT_EQ(stats.peak, 30000);
    EXPECT_EQ(stats.rms, 6000.0);  // sqrt(40 * 30000^2 / 1000)
    EXPECT_EQ(stats.voiced, 0.0);
}

// The floor is interpolated at position h = 0.2 x (n - 1) of the sorted frame levels. Three times
// the floor is then limited to the range from base to 4 x base. For {60, 60, 5000}, h is 0.4, the
// floor 60 and the product 180, so the base of 200 wins. For the ten values, the floor is 280 and
// the threshold 840.
TEST(AudioThreshold, TwentiethPercentileTimesThreeBetweenBaseAndFourTimesBase) {
    struct Case {
        std::vector<float> rms;
        double base;
        double expected;
        const char* why;
    };
    const std::vector<Case> cases = {
        {{}, 200, 200, "no frames: the base"},
        {{250}, 200, 750, "one frame is its own floor"},
        {{300, 300, 300, 300}, 200, 800, "steady loud noise is capped at 4 x base, not 900"},
        {{60, 60, 5000}, 200, 200, "a floor below base/3 leaves the base"},
        {{600, 500, 400, 300, 200, 100},
         200,
         600,
         "h = 1.0 picks the second smallest, in any order"},
        {{1000, 100, 900, 200, 800, 300, 700, 400, 600, 500}, 300, 840, "h = 1.8: 200 + 0.8 x 100"},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(audio::speech_threshold(c.rms, c.base), c.expected) << c.why;
}

TEST(AudioThreshold, VoicedSecondsCountsFramesAtOrAboveTheThreshold) {
    // Floor 0 (mostly silence) leaves the base of 200: a frame of exactly 200 counts, 199 not.
    Samples s = frames_of({0, 0, 0, 0, 0, 0, 0, 200, 199, 1000});
    EXPECT_DOUBLE_EQ(audio::voiced_seconds(s), 2 * audio::FRAME_SECONDS);
    // A base of 100 lets the frame of 199 count as well, which makes three.
    EXPECT_DOUBLE_EQ(audio::voiced_seconds(s, 16000, 100), 3 * audio::FRAME_SECONDS);
    // 479 samples make no whole frame, so even loud audio has no voiced time.
    EXPECT_EQ(audio::voiced_seconds(constant(479, 1000)), 0.0);
}

// --- the usability check --------------------------------------------------------------------

TEST(AudioCheck, FirstFailingTestDecides) {
    // 21 frames are 0.63 s, long enough to pass the length test. More than half of them are
    // silent, so the floor is 0 and the threshold stays at the base of 200; the number of loud
    // frames alone decides.
    std::vector<std::int16_t> nine_voiced(21, 0), ten_voiced(21, 0);
    std::fill(nine_voiced.begin(), nine_voiced.begin() + 9, 3000);
    std::fill(ten_voiced.begin(), ten_voiced.begin() + 10, 3000);
    struct Case {
        Samples samples;
        std::optional<std::string> expected;
        const char* why;
    };
    // The tests run in the order short, blocked, silent. In the loud half second, three times the
    // floor would be 15000, but the cap of 800 applies, so its 16 whole frames count as 0.48 s of
    // speech. Without the cap, steady loud audio could never reach its own threshold. The hum of
    // 150 gets a threshold of 450 and has no voiced frame.
    const std::vector<Case> cases = {
        {{}, "short", "empty"},
        {constant(7999, 5000), "short", "one sample under half a second"},
        {constant(8000, 5000), std::nullopt, "exactly half a second of loud audio"},
        {constant(8000, 0), "blocked", "zeros are blocked before they are silent"},
        {constant(16000, 150), "silent", "steady hum under the base threshold"},
        {frames_of(nine_voiced), "silent", "9 voiced frames are 0.27 s"},
        {frames_of(ten_voiced), std::nullopt, "10 voiced frames are exactly 0.3 s"},
    };
    for (const Case& c : cases) EXPECT_EQ(audio::check_audio(c.samples), c.expected) << c.why;
}

TEST(AudioCheck, SettingsArePassedThrough) {
    const Samples half_second = constant(8000, 5000);
    // The arguments after the rate are the least duration, the base threshold and the least voiced
    // time. The same 8000 samples last 0.5 s at 16 kHz and are too short for 1.0, but last exactly
    // 1.0 s at 8 kHz and pass.
    EXPECT_EQ(audio::check_audio(half_second, 16000, 1.0), "short");
    EXPECT_EQ(audio::check_audio(half_second, 8000, 1.0), std::nullopt);
    // A base of 6000 raises the cap to 24000, so the threshold is 3 x 5000 = 15000 and no frame
    // reaches it.
    EXPECT_EQ(audio::check_audio(half_second, 16000, 0.5, 6000), "silent");
    // The 16 whole frames give 0.48 s of speech, less than the 0.6 s asked for.
    EXPECT_EQ(audio::check_audio(half_second, 16000, 0.5, 200, 0.6), "silent");
    EXPECT_EQ(audio::check_audio(constant(8000, 1), 16000, 0.0, 0, 0), std::nullopt);
}

// The seconds of speech counted once for a recording: the check and the statistics take that
// count instead of counting again, and say what it says; short and blocked come first still.
TEST(AudioCheck, SpeechCountedBeforeIsUsed) {
    const Samples loud = constant(16000, 5000);  // a whole second voiced when counted
    const Samples hum = constant(16000, 150);    // none
    // The last argument is the count made earlier. 0.2 is under the 0.3 needed, so even loud audio
    // is judged silent, which shows that the samples were not counted again.
    EXPECT_EQ(audio::check_audio(loud, 16000, 0.5, 200, 0.3, 0.2), "silent");
    EXPECT_EQ(audio::check_audio(hum, 16000, 0.5, 200, 0.3, 0.3), std::nullopt);
    EXPECT_EQ(audio::check_audio(constant(7999, 5000), 16000, 0.5, 200, 0.3, 1.0), "short");
    EXPECT_EQ(audio::check_audio(constant(8000, 0), 16000, 0.5, 200, 0.3, 1.0), "blocked");
    // A count passed in is still rounded to hundredths, as a fresh one is.
    EXPECT_EQ(audio::audio_stats(loud, 16000, 200, 0.123).voiced, 0.12);
    EXPECT_EQ(audio::audio_stats(hum, 16000, 200, 0.5).voiced, 0.5);
    EXPECT_EQ(audio::audio_stats(loud, 16000, 200, audio::voiced_seconds(loud)),
              audio::audio_stats(loud));
}

TEST(AudioCheck, AllZero) {
    // No samples is not the same as all zeros, so an empty recording is not taken for a blocked
    // microphone.
    EXPECT_FALSE(audio::is_all_zero(Samples{}));
    EXPECT_TRUE(audio::is_all_zero(constant(3, 0)));
    Samples one = constant(20000, 0);
    // The only nonzero sample is the very last, so a scan that stops early or looks at just a part
    // would miss it.
    one.back() = -1;
    EXPECT_FALSE(audio::is_all_zero(one));
}

TEST(AudioCheck, EnormousRecordingIsJudgedWithoutTrouble) {
    // 20 minutes of a loud tone: single-precision sums stay accurate over millions of squares.
    const Samples long_tone = constant(20 * 60 * 16000, 12345);
    EXPECT_EQ(audio::check_audio(long_tone), std::nullopt);
    const audio::AudioStats stats = audio::audio_stats(long_tone);
    EXPECT_EQ(stats.seconds, 1200.0);
    EXPECT_EQ(stats.rms, 12345.0);
    EXPECT_EQ(stats.voiced, 1200.0);
}

// --- statistics -----------------------------------------------------------------------------

TEST(AudioStats, EmptyRecordingIsAllZeros) {
    // With no samples there is nothing to divide by, and the mean must come out as 0 and not as
    // NaN.
    EXPECT_EQ(audio::audio_stats(Samples{}), (audio::AudioStats{0.0, 0, 0.0, 0.0}));
}

TEST(AudioStats, FullScaleNegativeSampleIsPeak32768) {
    Samples s = constant(100, 10);
    // The magnitude 32768 does not fit in int16_t, so the peak has to be computed in a wider type.
    s[50] = -32768;
    EXPECT_EQ(audio::audio_stats(s).peak, 32768);
}

TEST(AudioStats, ExactTiesRoundToTheEvenDigit) {
    struct Case {
        Samples samples;
        double seconds;
        double rms;
    };
    Samples quarter(16, 0), three_quarters(16, 0);
    quarter[0] = 1;         // rms 0.25
    three_quarters[0] = 3;  // rms 0.75
    // These values are exact in binary, so they are true ties. 0.125 goes down to 0.12 and 0.375
    // up to 0.38; rounding half up would give 0.13 for the first and 0.3 for the rms of 0.25.
    const std::vector<Case> cases = {
        {constant(2000, 1), 0.12, 1.0},  // 0.125 s
        {constant(6000, 1), 0.38, 1.0},  // 0.375 s
        {quarter, 0.0, 0.2},
        {three_quarters, 0.0, 0.8},
    };
    for (const Case& c : cases) {
        const audio::AudioStats stats = audio::audio_stats(c.samples);
        EXPECT_EQ(stats.seconds, c.seconds) << c.samples.size();
        EXPECT_EQ(stats.rms, c.rms) << c.samples.size();
    }
    // The stored binary value decides, not the decimal as written. 2.675 and 1.005 are held
    // slightly low and go down, while -0.125 is exact and goes to the even digit.
    EXPECT_EQ(audio::round_half_even(2.675, 2), 2.67);  // the double just below 2.675
    EXPECT_EQ(audio::round_half_even(1.005, 2), 1.0);
    EXPECT_EQ(audio::round_half_even(-0.125, 2), -0.12);
}

TEST(AudioStats, VoicedIsRoundedToHundredths) {
    const audio::AudioStats stats =
        audio::audio_stats(frames_of({0, 0, 0, 0, 0, 0, 0, 900, 900, 900}));
    // Seven silent frames of ten keep the floor at 0, so the three frames of 900 pass the base
    // threshold and give 3 x 0.03 s. Rounding removes the floating-point residue, which permits
    // the exact comparison.
    EXPECT_EQ(stats.voiced, 0.09);
    EXPECT_EQ(stats.seconds, 0.3);
}

// --- WAV packing ----------------------------------------------------------------------------

TEST(AudioWav, CanonicalHeaderAndLittleEndianSamples) {
    struct Case {
        std::size_t samples;
        int rate;
    };
    for (const Case c : {Case{0, 16000}, Case{1, 16000}, Case{16000, 16000}, Case{3, 8000}}) {
        Samples s(c.samples);
        // Alternates positive and negative values so that both bytes and the sign are tested.
        // Large indexes wrap on the cast to 16 bits, as 3 x 15998 does, which is harmless because
        // only the round trip is compared.
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<std::int16_t>(i % 2 ? -2 - i : i * 3);
        const std::string wav = audio::to_wav_bytes(s, c.rate);
        // Fatal, because the reads below use fixed offsets into the header and then into the
        // samples.
        ASSERT_EQ(wav.size(), 44 + 2 * c.samples);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36, plus two bytes per
        // sample.
        EXPECT_EQ(u32_at(wav, 4), 36 + 2 * c.samples);
        EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32_at(wav, 16), 16u);
        // Format 1 is plain PCM, followed by one channel. The byte rate is therefore twice the
        // sample rate, and a frame of one 16-bit sample takes 2 bytes.
        EXPECT_EQ(u16_at(wav, 20), 1);
        EXPECT_EQ(u16_at(wav, 22), 1);
        EXPECT_EQ(u32_at(wav, 24), static_cast<std::uint32_t>(c.rate));
        EXPECT_EQ(u32_at(wav, 28), static_cast<std::uint32_t>(c.rate * 2));
        EXPECT_EQ(u16_at(wav, 32), 2);
        EXPECT_EQ(u16_at(wav, 34), 16);
        EXPECT_EQ(wav.substr(36, 4), "data");
        EXPECT_EQ(u32_at(wav, 40), 2 * c.samples);
        for (std::size_t i = 0; i < s.size(); ++i)
            ASSERT_EQ(static_cast<std::int16_t>(u16_at(wav, 44 + 2 * i)), s[i]) << i;
    }
    const std::string second = audio::to_wav_bytes(constant(16000, 0));
    EXPECT_EQ(second.size(), 32044u);
    EXPECT_EQ(u32_at(second, 4), 32036u);
    EXPECT_EQ(u32_at(second, 40), 32000u);
    const std::string bytes = audio::to_wav_bytes(Samples{-2, 0x1234, -32768});
    // The length of 6 is given explicitly because the bytes contain a zero, at which a plain C
    // string would end.
    EXPECT_EQ(bytes.substr(44), std::string("\xFE\xFF\x34\x12\x00\x80", 6));
}

// --- the level meter ------------------------------------------------------------------------

TEST(AudioLevel, DecibelCurveFromTenToAbout3162) {
    // The level is (20 log10(rms) - 20) / 50, limited to 0..1. An rms of 100 is 40 dB and gives
    // 0.4, 1000 is 60 dB and gives 0.8, and about 3162 is 70 dB and gives 1. Zero needs care
    // because its logarithm is not finite.
    EXPECT_EQ(audio::level_of(0.0f), 0.0);
    EXPECT_NEAR(audio::level_of(10.0f), 0.0, 1e-10);
    EXPECT_NEAR(audio::level_of(10.5f), 0.0085, 1e-4);
    EXPECT_NEAR(audio::level_of(100.0f), 0.4, 1e-9);
    EXPECT_NEAR(audio::level_of(1000.0f), 0.8, 1e-9);
    EXPECT_EQ(audio::level_of(3162.28f), 1.0);
    EXPECT_EQ(audio::level_of(32768.0f), 1.0);
    EXPECT_EQ(audio::level_of(5.0f), 0.0);
    EXPECT_EQ(audio::block_rms(Samples{}), 0.0f);
    // The mean square is (9 + 16) / 2 = 12.5, whose root is 3.5355.
    EXPECT_FLOAT_EQ(audio::block_rms(Samples{3, -4, 3, -4}), 3.5355339f);
}

// --- the recorder over a fake device --------------------------------------------------------

namespace {

// A fake default input device. Streams deliver blocks from their own "driver" thread; stop()
// waits for that thread, as a real driver returns from stop only when no callback runs. A test
// can hold stop() back (a driver slow to close) while the driver still hands over blocks.
struct FakeDevice : audio::Device {
    // Holds a plain pointer to its device, so the device must outlive the stream. The queue
    // belongs to the device and not to the stream, so blocks are taken by whichever stream is
    // running.
    struct Stream : audio::InputStream {
        FakeDevice* device;
        audio::BlockCallback callback;
        int channels;
        std::size_t frames;
        std::thread driver;
        std::atomic<bool> running{false};

        ~Stream() override {
            // Halts here too, because a stream may be dropped without stop(), and destroying a
            // std::thread that is still joinable ends the program.
            halt();
            ++device->released;
            device->record("released");
        }
        void start() override {
            // Thrown before the thread exists, so a failed start leaves nothing running.
            if (device->start_error) throw audio::DeviceError(*device->start_error);
            running = true;
            driver = std::thread([this] { pump(); });
        }
        void stop() override {
            // Recorded on entry, whereas stops is raised only once the driver thread has ended.
            // While the gate is held, a test can thus see a stop that has begun but not finished.
            device->record("stop");
            {
                std::unique_lock guard(device->gate_lock);
                device->gate.wait_for(guard, std::chrono::seconds(10),
                                      [this] { return !device->hold_stop; });
            }
            halt();
            ++device->stops;
            // Comes after the halt, so the driver thread is gone even when stopping reports an
            // error.
            if (device->stop_error) throw audio::DeviceError(*device->stop_error);
        }
        void close() override {
            ++device->closes;
            device->record("close");
        }

        // Can be called repeatedly, since a joined thread is no longer joinable. It must not run
        // on the driver thread, which would then be joining itself.
        void halt() {
            running = false;
            device->wake.notify_all();
            if (driver.joinable()) driver.join();
        }
        // Hands over every queued block (interleaved), then waits for more until stopped.
        void pump() {
            std::unique_lock guard(device->queue_lock);
            while (running) {
                if (device->queue.empty()) {
                    // running is cleared without this lock, so a wake-up can fall between the
                    // check and the wait. The 50 ms limit bounds the delay that this can cause.
                    device->wake.wait_for(guard, std::chrono::milliseconds(50));
                    continue;
                }
                std::vector<std::int16_t> block = std::move(device->queue.front());
                device->queue.pop_front();
                // The lock is released during the callback, so a slow callback does not keep
                // others from the queue.
                guard.unlock();
                callback(block.data(), block.size() / static_cast<std::size_t>(channels), channels);
                // Raised only after the callback has returned, so a block counted here has been
                // fully handled by the recorder.
                ++device->delivered;
                guard.lock();
                device->wake.notify_all();
            }
        }
    };

    std::optional<std::string> check_error, open_error, start_error, stop_error;
    std::atomic<int> stops{0}, closes{0}, released{0}, delivered{0};
    std::mutex queue_lock;
    std::condition_variable wake;
    std::deque<std::vector<std::int16_t>> queue;
    std::mutex gate_lock;
    std::condition_variable gate;
    bool hold_stop = false;  // stop() waits (at most 10 s) while this is set

    void record(std::string call) {
        const std::lock_guard guard(calls_lock_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() {
        const std::lock_guard guard(calls_lock_);
        return calls_;
    }
    // The flag changes under the lock that stop() holds while testing it, so a waiting stop()
    // cannot miss the change.
    void set_hold_stop(bool hold) {
        {
            const std::lock_guard guard(gate_lock);
            hold_stop = hold;
        }
        gate.notify_all();
    }

    void check_input_settings(int samplerate, int channels) override {
        // Recorded before the possible throw, so a failed attempt shows up in calls() as well.
        record("check " + std::to_string(samplerate) + " " + std::to_string(channels));
        if (check_error) throw audio::DeviceError(*check_error);
    }
    std::unique_ptr<audio::InputStream> open_input(int samplerate, int channels, int frames,
                                                   audio::BlockCallback callback) override {
        record("open " + std::to_string(samplerate) + " " + std::to_string(channels) + " " +
               std::to_string(frames));
        if (open_error) throw audio::DeviceError(*open_error);
        auto stream = std::make_unique<Stream>();
        stream->device = this;
        stream->callback = std::move(callback);
        stream->channels = channels;
        stream->frames = static_cast<std::size_t>(frames);
        // The stream is only opened here; its driver thread begins with a separate start().
        return stream;
    }

    // Queues blocks for the driver thread and waits (bounded) until all were handed over.
    void deliver(std::vector<std::vector<std::int16_t>> blocks) {
        std::unique_lock guard(queue_lock);
        // The target counts on from what has been delivered so far. This holds only while no
        // earlier block is still waiting and one thread at a time delivers.
        const int target = delivered + static_cast<int>(blocks.size());
        for (auto& b : blocks) queue.push_back(std::move(b));
        wake.notify_all();
        // A timeout ends only deliver() and marks the test as failed; the test body itself goes
        // on.
        ASSERT_TRUE(wake.wait_for(guard, std::chrono::seconds(10), [&] {
            return delivered >= target;
        })) << "the fake driver did not hand over its blocks";
    }

  private:
    std::mutex calls_lock_;
    std::vector<std::string> calls_;
};

struct FakeClock {
    std::atomic<double> now{100.0};
    // The returned function points back to this object, so the clock must outlive the recorder
    // that uses it.
    kalvoora::base::Clock clock() {
        return [this] { return now.load(); };
    }
};

// Keeps lines of any level from the audio logger, so an empty list means that it logged nothing at
// all. The observer is global and captures this object, hence its removal in the destructor. The
// lock is there because lines may come from other threads.
struct Warnings {
    std::mutex lock;
    std::vector<std::string> lines;
    Warnings() {
        kalvoora::logsetup::set_observer([this](const kalvoora::logsetup::Record& r) {
            if (r.logger != "kalvoora.audio") return;
            const std::lock_guard guard(lock);
            lines.push_back(kalvoora::logsetup::format_level(r.level) + " " + r.message);
        });
    }
    ~Warnings() { kalvoora::logsetup::set_observer({}); }
    std::vector<std::string> taken() {
        const std::lock_guard guard(lock);
        return lines;
    }
};

// The recorder is declared last and so destroyed first, while the device, the clock and the log
// observer it may still use are alive.
class RecorderTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    FakeClock time;
    Warnings warnings;
    audio::Recorder recorder{audio::SAMPLE_RATE, device, time.clock()};
};

TEST_F(RecorderTest, RecordsEveryBlockInOrderAndClosesTheStream) {
    EXPECT_EQ(recorder.elapsed(), 0.0);
    recorder.start();
    // The settings are checked before the stream is opened, and 480 is 30 ms at 16 kHz.
    EXPECT_EQ(device->calls(), (std::vector<std::string>{"check 16000 1", "open 16000 1 480"}));
    EXPECT_TRUE(recorder.recording());
    EXPECT_EQ(recorder.started_at, 100.0);
    time.now = 102.5;
    EXPECT_DOUBLE_EQ(recorder.elapsed(), 2.5);

    device->deliver({constant(480, 1), constant(480, 2), constant(480, -3)});
    device->deliver({constant(100, 4)});  // a short block is kept as it came
    const Samples got = recorder.stop();
    Samples expected = constant(480, 1);
    for (const Samples& b : {constant(480, 2), constant(480, -3), constant(100, 4)})
        expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(got, expected);
    // The samples are already back, but the stream is closed afterwards, so the counters below are
    // settled only after this wait.
    ASSERT_TRUE(recorder.wait_closed(10));
    EXPECT_EQ(device->stops, 1);
    EXPECT_EQ(device->closes, 1);
    EXPECT_EQ(device->released, 1);
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(recorder.elapsed(), 0.0);
    EXPECT_NEAR(recorder.level, audio::level_of(4.0f), 1e-12);  // kept after stop
    EXPECT_TRUE(recorder.stop().empty());                       // idle: nothing, no harm
    EXPECT_EQ(device->stops, 1);
    EXPECT_TRUE(warnings.taken().empty());
}

TEST_F(RecorderTest, KeepsOnlyTheFirstChannelOfEachBlock) {
    recorder.start();
    // The stream has one channel, so these six values are six frames and all of them are kept.
    device->deliver({{10, -10, 20, -20, 30, -30}});
    // Our stream was opened with one channel, but the handler copes with interleaved blocks.
    recorder._on_block(std::vector<std::int16_t>{7, 8, 9, 7, 8, 9}.data(), 2, 3);
    EXPECT_EQ(recorder.stop(), (Samples{10, -10, 20, -20, 30, -30, 7, 7}));
}

TEST_F(RecorderTest, LevelFollowsTheLatestBlockAndStartResetsIt) {
    recorder.start();
    device->deliver({constant(480, 1000)});
    EXPECT_NEAR(recorder.level, 0.8, 1e-9);
    device->deliver({constant(480, 0)});
    EXPECT_EQ(recorder.level, 0.0);
    device->deliver({constant(480, 20000)});
    EXPECT_EQ(recorder.level, 1.0);
    recorder.stop();
    // The last level remains after stop(); only the next start() sets it back to 0.
    EXPECT_EQ(recorder.level, 1.0);
    recorder.start();
    EXPECT_EQ(recorder.level, 0.0);
    recorder.cancel();
}

TEST_F(RecorderTest, HookSeesEachBlockAndItsFailuresNeverStopCapture) {
    std::vector<Samples> seen;
    int calls = 0;
    recorder.on_chunk = [&](const Samples& block) {
        // The block is stored before either throw, so seen holds all three blocks although the
        // first two calls fail.
        seen.push_back(block);
        if (++calls == 1) throw std::runtime_error("feed failed");
        if (calls == 2) throw 42;  // not even an exception type
    };
    recorder.start();
    device->deliver({constant(480, 5), constant(480, 6), constant(480, 1000)});
    EXPECT_NEAR(recorder.level, 0.8, 1e-9);  // the level still follows after the failures
    // Removed while the stream is running: the fourth block is still recorded but reaches no hook.
    recorder.on_chunk = nullptr;
    EXPECT_FALSE(recorder.on_chunk);
    device->deliver({constant(480, 8)});
    const Samples got = recorder.stop();
    EXPECT_EQ(seen,
              (std::vector<Samples>{constant(480, 5), constant(480, 6), constant(480, 1000)}));
    EXPECT_EQ(got.size(), 4u * 480);
    EXPECT_TRUE(warnings.taken().empty()) << "hook failures are not logged";
}

TEST_F(RecorderTest, FailingDeviceStepsThrowMicErrorAndLeaveNoStream) {
    struct Case {
        // A pointer to member picks which step of the fake fails, so one loop body serves all
        // three rows.
        std::optional<std::string> FakeDevice::*step;
        const char* text;
        int released;
        int closes;
    };
    const std::vector<Case> cases = {
        {&FakeDevice::check_error, "Invalid sample rate [PaErrorCode -9997]", 0, 0},
        {&FakeDevice::open_error, "Device unavailable [PaErrorCode -9985]", 0, 0},
        {&FakeDevice::start_error, "Unanticipated host error", 1, 1},
    };
    for (const Case& c : cases) {
        // A new device and recorder for each row keep the counters from adding up.
        auto dev = std::make_shared<FakeDevice>();
        audio::Recorder rec(audio::SAMPLE_RATE, dev, time.clock());
        (*dev).*c.step = c.text;
        try {
            rec.start();
            ADD_FAILURE() << "no MicError for " << c.text;
        } catch (const audio::MicError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_FALSE(rec.recording());
        EXPECT_EQ(rec.elapsed(), 0.0);
        EXPECT_EQ(rec.started_at, 0.0) << "started_at changes only on success";
        EXPECT_EQ(dev->released, c.released) << c.text;
        EXPECT_EQ(dev->closes, c.closes) << c.text;
        EXPECT_TRUE(rec.stop().empty());
        EXPECT_EQ(dev->stops, 0) << "no stream remained to stop";
    }
    EXPECT_TRUE(warnings.taken().empty());
}

TEST_F(RecorderTest, FailedRestartKeepsTheOldStartTime) {
    recorder.start();
    recorder.stop();
    time.now = 200.0;
    device->open_error = "busy";
    EXPECT_THROW(recorder.start(), audio::MicError);
    EXPECT_EQ(recorder.started_at, 100.0);
}

TEST_F(RecorderTest, FailingStopIsLoggedAndTheRecordingStillReturned) {
    recorder.start();
    device->deliver({constant(480, 9)});
    device->stop_error = "Wait timed out";
    EXPECT_EQ(recorder.stop(), constant(480, 9));
    // The warning is written while the stream is being closed, so the log is read only after that
    // has ended.
    ASSERT_TRUE(recorder.wait_closed(10));
    EXPECT_EQ(warnings.taken(),
              (std::vector<std::string>{"WARNING Loi khi dong micro: Wait timed out"}));
    EXPECT_EQ(device->released, 1) << "the stream is released even when stopping it failed";
    EXPECT_FALSE(recorder.recording());
}

// The key-up must not wait for the driver to let go of the microphone: stop() hands over what
// was recorded up to that moment while the stream is still being stopped, and blocks the driver
// hands over meanwhile belong to no recording. The next start waits until the close has ended.
TEST_F(RecorderTest, AStopWhileTheDriverIsSlowToCloseEndsAtOnceAndTheNextStartWaits) {
    std::vector<Samples> hooked;
    std::mutex hooked_lock;
    recorder.on_chunk = [&](const Samples& block) {
        const std::lock_guard guard(hooked_lock);
        hooked.push_back(block);
    };
    recorder.start();
    device->deliver({constant(480, 1), constant(480, 2), constant(100, 3)});
    // Set before stop(), so the close cannot finish before the checks below have run.
    device->set_hold_stop(true);

    const Samples got = recorder.stop();
    Samples expected = constant(480, 1);
    for (const Samples& b : {constant(480, 2), constant(100, 3)})
        expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(recorder.elapsed(), 0.0);
    EXPECT_EQ(device->stops, 0) << "stop() returned before the stream was stopped";
    EXPECT_FALSE(recorder.wait_closed(0.05));

    // The driver is still running while it closes: its late blocks are dropped.
    device->deliver({constant(480, 7), constant(480, 8)});
    // A stop during the close finds no recording and returns at once with nothing.
    EXPECT_EQ(recorder.stop(), Samples{}) << "a late block joined no recording";

    std::atomic<bool> started{false};
    // On a thread of its own, because start() is expected to block until the test lets go of the
    // gate.
    std::thread next([&] {
        recorder.start();
        started = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(started) << "the next recording began while the microphone was closing";
    device->set_hold_stop(false);
    next.join();
    EXPECT_TRUE(started);
    // The second check comes after "released", which shows that the device was not touched again
    // before the old stream was gone.
    EXPECT_EQ(device->calls(),
              (std::vector<std::string>{"check 16000 1", "open 16000 1 480", "stop", "close",
                                        "released", "check 16000 1", "open 16000 1 480"}));

    device->deliver({constant(480, 9)});
    EXPECT_EQ(recorder.stop(), constant(480, 9)) << "nothing late reached the next recording";
    ASSERT_TRUE(recorder.wait_closed(10));
    EXPECT_EQ(device->released, 2);
    const std::lock_guard guard(hooked_lock);
    // The late blocks of 7 and 8 are absent here too, so they were kept from the hook as well as
    // from the recording.
    EXPECT_EQ(hooked, (std::vector<Samples>{constant(480, 1), constant(480, 2), constant(100, 3),
                                            constant(480, 9)}));
    EXPECT_TRUE(warnings.taken().empty());
}

TEST_F(RecorderTest, TheRecorderEndsOnlyAfterAStreamStillClosing) {
    auto dev = std::make_shared<FakeDevice>();
    // Declared outside the block, because the recorder's destructor waits at the end of that block
    // for this thread to open the gate.
    std::thread let_go;
    {
        audio::Recorder rec(audio::SAMPLE_RATE, dev, time.clock());
        rec.start();
        dev->deliver({constant(480, 4)});
        dev->set_hold_stop(true);
        EXPECT_EQ(rec.stop(), constant(480, 4));
        let_go = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            dev->set_hold_stop(false);
        });
    }
    // Read without wait_closed(): the destructor alone must have waited for the stream to stop,
    // close and be released.
    EXPECT_EQ(dev->stops, 1);
    EXPECT_EQ(dev->closes, 1);
    EXPECT_EQ(dev->released, 1);
    let_go.join();
}

TEST_F(RecorderTest, CancelDiscardsAndStartBeginsEmpty) {
    recorder.start();
    device->deliver({constant(480, 1)});
    recorder.cancel();
    // Unlike stop(), cancel() returns only once the stream is closed, so the counter can be read
    // directly.
    EXPECT_EQ(device->closes, 1);
    EXPECT_TRUE(recorder.stop().empty());
    recorder.cancel();  // idle: no harm
    EXPECT_EQ(device->closes, 1);

    recorder.start();
    device->deliver({constant(480, 2)});
    recorder._on_block(constant(480, 3).data(), 480, 1);  // a block arriving while idle-to-be
    recorder.start();  // a second start releases the first stream and begins empty
    // One stream was released by the cancel and one by the second start. The blocks of 2 and 3
    // went with the latter.
    EXPECT_EQ(device->released, 2);
    device->deliver({constant(480, 4)});
    EXPECT_EQ(recorder.stop(), constant(480, 4));
}

TEST_F(RecorderTest, BlockSizeFollowsTheRate) {
    auto dev = std::make_shared<FakeDevice>();
    audio::Recorder rec(8000, dev, time.clock());
    rec.start();
    // 30 ms at 8 kHz are 240 frames.
    EXPECT_EQ(dev->calls(), (std::vector<std::string>{"check 8000 1", "open 8000 1 240"}));
    rec.cancel();
}

TEST_F(RecorderTest, HookChangesAndLevelReadsRaceWithTheDriverSafely) {
    // Blocks keep arriving while the owner swaps the hook and the GUI reads level and elapsed;
    // the thread sanitizer build checks that none of this races.
    std::atomic<int> first{0}, second{0};
    recorder.start();
    // The only thread that delivers, as deliver() requires, while this one swaps hooks and reads.
    std::thread feeder([&] {
        for (int i = 0; i < 200; ++i)
            device->deliver({constant(480, static_cast<std::int16_t>(i))});
    });
    double levels = 0;
    for (int i = 0; i < 400; ++i) {
        if (i % 2)
            recorder.on_chunk = [&](const Samples&) { ++first; };
        else
            recorder.on_chunk = [&](const Samples&) { ++second; };
        levels += recorder.level + recorder.elapsed();
        std::this_thread::yield();
    }
    feeder.join();
    recorder.on_chunk = nullptr;
    // No block may be lost, whichever hook was set when it arrived.
    EXPECT_EQ(recorder.stop().size(), 200u * 480);
    // An upper bound only: a block reaches at most one hook, and blocks that come before the first
    // hook is set reach none.
    EXPECT_LE(first + second, 200);
    EXPECT_GE(levels, 0.0);
}

}  // namespace
