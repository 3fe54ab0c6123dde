// The streaming transcription session: while the user speaks, each 30 ms block is resampled to
// 24 kHz and sent in batches over a WebSocket to the realtime transcription service; when the
// recording stops, the buffer is committed and the one transcription-completed event awaited.
// Any trouble makes `finish` throw StreamError, and the caller sends the whole recording instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/websocket.h"

namespace kalvoora::realtime {

inline constexpr int IN_RATE = 16000;
inline constexpr int OUT_RATE = 24000;
inline constexpr std::size_t SEND_SAMPLES = 2400;  // smallest append batch (0.1 s at 24 kHz)
inline constexpr const char* DEFAULT_URL = "wss://api.openai.com/v1/realtime?intent=transcription";
inline constexpr const char* DEFAULT_MODEL = "gpt-transcribe";
// How long leaving a connection waits for the reader to see the service's close before the
// reader is left to end on its own (a service that never answers never echoes the close).
inline constexpr double READER_RELEASE_SECONDS = 2.0;

// The error `finish` throws; its message is the session's failure text.
class StreamError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The endpoint, or the one derived from the OpenAI base-address override (http -> ws,
// https -> wss, then "/realtime?intent=transcription").
std::string realtime_url();

// Continuous linear interpolation from in_rate to out_rate across chunk boundaries: the output
// sample k sits at input position k * in_rate / out_rate, and no output lies beyond the newest
// input sample.
class Resampler {
  public:
    explicit Resampler(int in_rate = IN_RATE, int out_rate = OUT_RATE);
    std::vector<std::int16_t> process(std::span<const std::int16_t> chunk);
    // The same, appending to `out` (the sender's batch) instead of making a new array.
    void process_into(std::span<const std::int16_t> chunk, std::vector<std::int16_t>& out);

    double step;
    double pos = 0.0;
    std::int64_t total_in = 0;
    std::optional<double> last;

  private:
    std::vector<double> work_;     // the known points of the chunk being resampled
    std::vector<double> offsets_;  // step * k, k = 0, 1, ...
};

// `prompt` (the user's own words) goes into the transcription object when it is not empty.
config::Json session_update(const std::string& model, const std::optional<std::string>& language,
                            const std::string& prompt = "");

// Standard base64 (with padding) of the samples as signed 16-bit little-endian bytes.
std::string pcm_base64(std::span<const std::int16_t> samples);
// The append message for one batch.
std::string append_message(std::span<const std::int16_t> samples);

// How the session's waits measure time. Empty members mean real time; tests give a fake clock
// with a sleep that advances it, so that no test waits out a time-out for real.
struct Timing {
    base::Clock clock;
    base::Sleep sleep;
    // Run by each of the session's threads after it has counted itself out, where only its
    // exit is left: tests hold a thread there to show that a join waits for the whole thread.
    std::function<void()> tail = nullptr;
};

// How long the program, once its loop has ended, waits for cancelled sessions to end: long
// enough for a session to leave its connection in order.
inline constexpr double EXIT_WAIT_SECONDS = READER_RELEASE_SECONDS + 1.0;

// Waits up to `seconds` (real time) until the threads of every session, dropped or not, have
// ended, and joins them; false when some still run (a reader held by a service that never
// answers our close). The program calls it before it returns from main, so that no session
// thread runs while the process tears down its statics.
bool join_all_sessions(double seconds);

namespace detail {
struct State;
}

class RealtimeSession {
  public:
    explicit RealtimeSession(std::string key, std::string model = DEFAULT_MODEL,
                             std::optional<std::string> language = std::string("vi"),
                             net::WebSocketConnect connect = nullptr, double connect_timeout = 5.0,
                             int in_rate = IN_RATE, Timing timing = {}, std::string prompt = "");
    // Cancels a session that is still running and never waits: its threads end on their own
    // and are joined later (by join_for, the next session's start or join_all_sessions).
    ~RealtimeSession();
    RealtimeSession(const RealtimeSession&) = delete;
    RealtimeSession& operator=(const RealtimeSession&) = delete;

    RealtimeSession& start();
    // Audio thread: queues a copy of the block unless the session is done. Never blocks.
    void feed(std::span<const std::int16_t> block);
    // Commits, waits up to `timeout` seconds and returns the transcript, trimmed; throws
    // StreamError. Never waits longer than `timeout`.
    std::string finish(double timeout = 5.0);
    // Any thread, any number of times; never blocks, never throws.
    void cancel() noexcept;

    bool failed() const;
    std::optional<std::string> error() const;
    long long sent_samples() const;
    bool done() const;

    // Items waiting in the queue (audio blocks and markers).
    std::size_t queued() const;
    // Waits up to `seconds` (real time) until the session's threads have all ended, and joins
    // them: when it returns true, nothing of the session runs any more.
    bool join_for(double seconds) const;

    const std::string model;
    const std::optional<std::string> language;
    const std::string prompt;  // the transcription prompt; empty: none is sent
    const double connect_timeout;

  private:
    std::shared_ptr<detail::State> state_;
    bool started_ = false;
};

}  // namespace kalvoora::realtime
