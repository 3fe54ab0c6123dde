// Microphone capture into memory, and the checks and packing of a finished recording.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kalvoora/base.h"

namespace kalvoora::audio {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr double FRAME_SECONDS = 0.03;

// Signed 16-bit mono samples at the recorder's rate.
using Samples = std::vector<std::int16_t>;

// The microphone cannot be opened; what() is the audio driver's own error text.
class MicError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// The audio device seam: exactly the operations the recorder needs on the default input device.
// The real one is PortAudio (audio_portaudio.cpp); tests give the recorder a fake.

// A failure reported by the driver; what() is the driver's text.
class DeviceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Called on the driver's thread with one block: frames x channels interleaved signed 16-bit
// samples. The buffer belongs to the driver and is reused after the call returns.
using BlockCallback =
    std::function<void(const std::int16_t* samples, std::size_t frames, int channels)>;

class InputStream {
  public:
    virtual ~InputStream() = default;
    virtual void start() = 0;  // throws DeviceError
    virtual void stop() = 0;   // throws DeviceError
    virtual void close() = 0;  // throws DeviceError
};

class Device {
  public:
    virtual ~Device() = default;
    // Throws DeviceError unless the default input device accepts `samplerate`, `channels`
    // and signed 16-bit samples.
    virtual void check_input_settings(int samplerate, int channels) = 0;
    // An input stream on the default device, signed 16-bit samples, fixed blocks of
    // `frames_per_block` frames handed to `callback`. Throws DeviceError.
    virtual std::unique_ptr<InputStream> open_input(int samplerate, int channels,
                                                    int frames_per_block,
                                                    BlockCallback callback) = 0;
};

// The process-wide PortAudio device. The library is initialised once for the process, on first
// use, by whichever thread gets there first (warm-up and the first recording may race).
std::shared_ptr<Device> portaudio_device();
// Loads and initialises the audio library now (the warm-up thread). Throws DeviceError when the
// library cannot be initialised.
void warm_up();

// ---------------------------------------------------------------------------------------------

// The per-block hook: written by its owner, read once per block on the driver's thread.
using ChunkCallback = std::function<void(const Samples& block)>;

class ChunkHook {
  public:
    ChunkHook& operator=(ChunkCallback callback);  // an empty callable clears the hook
    ChunkHook& operator=(std::nullptr_t);
    explicit operator bool() const;
    std::shared_ptr<const ChunkCallback> get() const;

  private:
    mutable std::mutex lock_;  // held only to copy the pointer
    std::shared_ptr<const ChunkCallback> callback_;
};

class Recorder {
  public:
    explicit Recorder(int samplerate = SAMPLE_RATE);
    // For tests: another device and clock.
    Recorder(int samplerate, std::shared_ptr<Device> device,
             base::Clock clock = base::monotonic_seconds);
    ~Recorder();  // closes an open stream, after waiting for one still closing
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Throws MicError with the driver's text. Waits first for the previous stream to close.
    void start();
    double elapsed() const;  // seconds since started_at while recording, else 0.0
    // The recording up to this moment, at once; never throws. The stream is stopped and closed
    // afterwards on a `mic-close` thread of its own.
    Samples stop();
    void cancel();  // closes the stream before it returns; never throws
    bool recording() const { return recording_.load(); }
    // Waits until no stream is closing any more; false when `timeout_seconds` passed first.
    bool wait_closed(double timeout_seconds);

    const int samplerate;
    std::atomic<double> level{0.0};  // 0.0-1.0, loudness of the latest block
    ChunkHook on_chunk;              // none by default
    std::atomic<double> started_at{0.0};

    // The block handler the device calls (public so that benchmarks can drive it).
    void _on_block(const std::int16_t* samples, std::size_t frames, int channels);

  private:
    void close_stream();
    void close_later(std::unique_ptr<InputStream> stream);
    void close_handed_over();
    void join_closer();

    std::shared_ptr<Device> device_;
    base::Clock clock_;
    std::mutex lock_;  // guards chunks_ and accepting_ only
    std::vector<std::shared_ptr<const Samples>> chunks_;
    bool accepting_ = false;  // blocks belong to the recording: from start to stop or cancel
    std::unique_ptr<InputStream> stream_;
    std::atomic<bool> recording_{false};
    // A stop hands its stream to the closer thread; the caller's side only starts and joins it.
    std::thread closer_;
    std::mutex closing_lock_;  // guards the two below
    std::condition_variable closed_;
    std::unique_ptr<InputStream> closing_stream_;  // handed over, not yet taken by the closer
    bool closing_ = false;                         // from the hand-over until it is closed
};

// ---------------------------------------------------------------------------------------------
// Analysis of a finished recording. All pure.

struct AudioStats {
    double seconds = 0.0;  // rounded to 2 decimals
    long long peak = 0;    // largest absolute sample value (-32768 gives 32768)
    double rms = 0.0;      // rounded to 1 decimal
    double voiced = 0.0;   // seconds of speech, rounded to 2 decimals
    bool operator==(const AudioStats&) const = default;
};

bool is_all_zero(std::span<const std::int16_t> samples);
std::vector<float> frame_rms(std::span<const std::int16_t> samples, int samplerate = SAMPLE_RATE);
double speech_threshold(std::span<const float> rms, double base);
double voiced_seconds(std::span<const std::int16_t> samples, int samplerate = SAMPLE_RATE,
                      double base_threshold = 200);
// `voiced`: voiced_seconds of these samples with this threshold when already counted (a long
// recording takes a while to count).
AudioStats audio_stats(std::span<const std::int16_t> samples, int samplerate = SAMPLE_RATE,
                       double base_threshold = 200, std::optional<double> voiced = std::nullopt);
// nullopt when usable, else "short", "blocked" or "silent".
std::optional<std::string> check_audio(std::span<const std::int16_t> samples,
                                       int samplerate = SAMPLE_RATE, double min_seconds = 0.5,
                                       double silence_threshold = 200,
                                       double min_speech_seconds = 0.3,
                                       std::optional<double> voiced = std::nullopt);
// A 16-bit mono PCM WAV file: the canonical 44-byte header, then the samples, little-endian.
std::string to_wav_bytes(std::span<const std::int16_t> samples, int samplerate = SAMPLE_RATE);

// Pieces of the above, exposed for tests and benchmarks.
float block_rms(std::span<const std::int16_t> samples);  // single precision; 0 for none
double level_of(float rms);                              // the meter's 0-1 curve
double round_half_even(double value, int decimals);      // correctly rounded, ties to even

}  // namespace kalvoora::audio
