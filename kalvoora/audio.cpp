#include "kalvoora/audio.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "kalvoora/logsetup.h"

namespace kalvoora::audio {

namespace {

const logsetup::Logger log{"kalvoora.audio"};

// Sum of squares in single precision, pairwise like a numerical library's reduction: eight
// running sums over short runs, halves combined above 128 values. A plain running float sum
// would lose most of its digits over a long recording (millions of values near 1e8).
float _sum_squares(const std::int16_t* a, std::size_t n) {
    if (n < 8) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float x = a[i];
            sum += x * x;
        }
        return sum;
    }
    if (n <= 128) {
        float r[8];
        for (int j = 0; j < 8; ++j) {
            const float x = a[j];
            r[j] = x * x;
        }
        std::size_t i = 8;
        for (; i + 8 <= n; i += 8) {
            for (int j = 0; j < 8; ++j) {
                const float x = a[i + j];
                r[j] += x * x;
            }
        }
        float sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) {
            const float x = a[i];
            sum += x * x;
        }
        return sum;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return _sum_squares(a, half) + _sum_squares(a + half, n - half);
}

float _rms(const std::int16_t* a, std::size_t n) {
    if (n == 0) return 0.0f;
    return std::sqrt(_sum_squares(a, n) / static_cast<float>(n));
}

// Stops and closes a stream, then releases it. A failure is logged, never passed on.
void _stop_and_close(std::unique_ptr<InputStream> stream) {
    if (!stream) return;
    try {
        stream->stop();
        stream->close();
    } catch (const std::exception& failure) {
        log.warning("Loi khi dong micro: %s", failure.what());
    } catch (...) {
        log.warning("Loi khi dong micro: %s", "unknown failure");
    }
}

// int(FRAME_SECONDS * samplerate); 0 for a rate that gives no whole sample.
std::size_t _frame_length(int samplerate) {
    const double length = std::trunc(FRAME_SECONDS * samplerate);
    return length >= 1.0 ? static_cast<std::size_t>(length) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure functions

double round_half_even(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    // Printing with a fixed number of decimals rounds the exact binary value, ties to even;
    // reading it back gives the nearest double, as a correctly rounded round() does.
    char text[512];
    const auto printed =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (printed.ec != std::errc{}) return value;
    double result = value;
    std::from_chars(text, printed.ptr, result);
    if (result == 0.0) result = std::copysign(0.0, value);
    return result;
}

float block_rms(std::span<const std::int16_t> samples) {
    return _rms(samples.data(), samples.size());
}

double level_of(float rms) {
    const double db = 20.0 * std::log10(static_cast<double>(rms) + 1e-9);
    return std::clamp((db - 20.0) / 50.0, 0.0, 1.0);
}

bool is_all_zero(std::span<const std::int16_t> samples) {
    return !samples.empty() &&
           std::all_of(samples.begin(), samples.end(), [](std::int16_t s) { return s == 0; });
}

std::vector<float> frame_rms(std::span<const std::int16_t> samples, int samplerate) {
    const std::size_t length = _frame_length(samplerate);
    if (length == 0) return {};
    const std::size_t frames = samples.size() / length;
    std::vector<float> values(frames);
    for (std::size_t f = 0; f < frames; ++f) values[f] = _rms(samples.data() + f * length, length);
    return values;
}

double speech_threshold(std::span<const float> rms, double base) {
    if (rms.empty()) return base;
    std::vector<float> v(rms.begin(), rms.end());
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double h = 0.2 * static_cast<double>(n - 1);
    const auto k = static_cast<std::size_t>(std::floor(h));
    double floor_value = v[k];
    if (k + 1 < n)
        floor_value = v[k] + (h - static_cast<double>(k)) * (static_cast<double>(v[k + 1]) - v[k]);
    return std::max(base, std::min(3.0 * floor_value, 4.0 * base));
}

double voiced_seconds(std::span<const std::int16_t> samples, int samplerate,
                      double base_threshold) {
    const std::vector<float> values = frame_rms(samples, samplerate);
    const double threshold = speech_threshold(values, base_threshold);
    const auto voiced =
        std::count_if(values.begin(), values.end(), [&](float v) { return v >= threshold; });
    return static_cast<double>(voiced) * FRAME_SECONDS;
}

AudioStats audio_stats(std::span<const std::int16_t> samples, int samplerate, double base_threshold,
                       std::optional<double> voiced) {
    AudioStats stats;
    if (samples.empty()) return stats;
    int peak = 0;
    for (const std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    stats.seconds = round_half_even(static_cast<double>(samples.size()) / samplerate, 2);
    stats.peak = peak;
    stats.rms = round_half_even(_rms(samples.data(), samples.size()), 1);
    stats.voiced =
        round_half_even(voiced ? *voiced : voiced_seconds(samples, samplerate, base_threshold), 2);
    return stats;
}

std::optional<std::string> check_audio(std::span<const std::int16_t> samples, int samplerate,
                                       double min_seconds, double silence_threshold,
                                       double min_speech_seconds, std::optional<double> voiced) {
    // Compared as doubles: a hand-edited setting must not make the truncation overflow.
    if (static_cast<double>(samples.size()) < std::trunc(min_seconds * samplerate)) return "short";
    if (is_all_zero(samples)) return "blocked";
    if ((voiced ? *voiced : voiced_seconds(samples, samplerate, silence_threshold)) <
        min_speech_seconds)
        return "silent";
    return std::nullopt;
}

std::string to_wav_bytes(std::span<const std::int16_t> samples, int samplerate) {
    const std::uint64_t data_size = 2ull * samples.size();
    if (data_size > std::numeric_limits<std::uint32_t>::max() - 36u)
        throw std::length_error("recording too long for a WAV file");
    // The header, then the samples copied once into a buffer of the final size: a 60 s
    // recording is 1.9 MB, and it is built between the key-up and the paste.
    char header[44];
    char* at = header;
    const auto put = [&at](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) *at++ = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto id = [&at](const char(&four)[5]) {
        std::memcpy(at, four, 4);
        at += 4;
    };
    const auto rate = static_cast<std::uint32_t>(samplerate);
    id("RIFF");
    put(static_cast<std::uint32_t>(36 + data_size), 4);
    id("WAVE");
    id("fmt ");
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(rate, 4);
    put(rate * 2, 4);  // byte rate
    put(2, 2);         // block align
    put(16, 2);        // bits per sample
    id("data");
    put(static_cast<std::uint32_t>(data_size), 4);
    std::string out;
    out.reserve(sizeof header + data_size);
    out.append(header, sizeof header);
    if constexpr (std::endian::native == std::endian::little) {
        if (data_size) out.append(reinterpret_cast<const char*>(samples.data()), data_size);
    } else {
        for (const std::int16_t s : samples) {
            const auto v = static_cast<std::uint16_t>(s);
            out.push_back(static_cast<char>(v & 0xFF));
            out.push_back(static_cast<char>(v >> 8));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The per-block hook

ChunkHook& ChunkHook::operator=(ChunkCallback callback) {
    auto next = callback ? std::make_shared<const ChunkCallback>(std::move(callback)) : nullptr;
    const std::lock_guard guard(lock_);
    callback_.swap(next);
    return *this;  // the old callable dies outside the lock
}

ChunkHook& ChunkHook::operator=(std::nullptr_t) {
    return *this = ChunkCallback{};
}

ChunkHook::operator bool() const {
    return get() != nullptr;
}

std::shared_ptr<const ChunkCallback> ChunkHook::get() const {
    const std::lock_guard guard(lock_);
    return callback_;
}

// ---------------------------------------------------------------------------------------------
// Recorder

Recorder::Recorder(int samplerate) : Recorder(samplerate, portaudio_device()) {}

Recorder::Recorder(int rate, std::shared_ptr<Device> device, base::Clock clock)
    : samplerate(rate), device_(std::move(device)), clock_(std::move(clock)) {}

Recorder::~Recorder() {
    join_closer();
    close_stream();
}

void Recorder::start() {
    // The device is opened again only once the last recording's stream is closed; a stream left
    // open by a start without stop would keep the microphone busy for good.
    join_closer();
    close_stream();
    {
        const std::lock_guard guard(lock_);
        chunks_.clear();
        accepting_ = true;
    }
    level = 0.0;
    std::unique_ptr<InputStream> stream;
    try {
        device_->check_input_settings(samplerate, 1);
        const auto frames = static_cast<int>(_frame_length(samplerate));
        stream = device_->open_input(
            samplerate, 1, frames,
            [this](const std::int16_t* s, std::size_t n, int ch) { _on_block(s, n, ch); });
        stream->start();
    } catch (const std::exception& failure) {
        {
            const std::lock_guard guard(lock_);
            accepting_ = false;
        }
        if (stream) {
            try {
                stream->close();
            } catch (...) {
                // The stream's own destructor releases what is left.
            }
        }
        throw MicError(failure.what());
    }
    stream_ = std::move(stream);
    started_at = clock_();
    recording_ = true;
}

double Recorder::elapsed() const {
    if (!recording_) return 0.0;
    return clock_() - started_at.load();
}

void Recorder::_on_block(const std::int16_t* samples, std::size_t frames, int channels) {
    if (samples == nullptr || channels < 1) return;
    auto copy = std::make_shared<Samples>(frames);
    for (std::size_t i = 0; i < frames; ++i)
        (*copy)[i] = samples[i * static_cast<std::size_t>(channels)];
    std::shared_ptr<const Samples> block = std::move(copy);
    {
        const std::lock_guard guard(lock_);
        // A block the driver hands over while its stream is being closed came after the
        // recording was taken: it belongs to no recording, and not to the hook either.
        if (!accepting_) return;
        chunks_.push_back(block);
    }
    if (const auto callback = on_chunk.get()) {
        try {
            (*callback)(*block);
        } catch (...) {
            // The hook's failures never disturb capture, and are not logged.
        }
    }
    level = level_of(_rms(block->data(), block->size()));
}

void Recorder::close_stream() {
    std::unique_ptr<InputStream> stream = std::move(stream_);
    recording_ = false;
    _stop_and_close(std::move(stream));
}

// Stopping and closing a stream takes tens of milliseconds (the driver finishes its buffers and
// lets go of the device); the recording is complete before that, so the one who stopped does
// not wait for it.
void Recorder::close_later(std::unique_ptr<InputStream> stream) {
    join_closer();
    {
        const std::lock_guard guard(closing_lock_);
        closing_stream_ = std::move(stream);
        closing_ = true;
    }
    try {
        closer_ = base::start_thread("mic-close", [this] { close_handed_over(); });
    } catch (...) {
        close_handed_over();  // no thread to be had: closed here
    }
}

void Recorder::close_handed_over() {
    std::unique_ptr<InputStream> stream;
    {
        const std::lock_guard guard(closing_lock_);
        stream.swap(closing_stream_);
    }
    _stop_and_close(std::move(stream));
    {
        const std::lock_guard guard(closing_lock_);
        closing_ = false;
    }
    closed_.notify_all();
}

void Recorder::join_closer() {
    if (closer_.joinable()) closer_.join();
}

bool Recorder::wait_closed(double timeout_seconds) {
    {
        std::unique_lock guard(closing_lock_);
        if (!closed_.wait_for(guard, std::chrono::duration<double>(timeout_seconds),
                              [this] { return !closing_; })) {
            return false;
        }
    }
    join_closer();
    return true;
}

Samples Recorder::stop() {
    std::unique_ptr<InputStream> stream = std::move(stream_);
    recording_ = false;
    std::vector<std::shared_ptr<const Samples>> taken;
    {
        const std::lock_guard guard(lock_);
        accepting_ = false;
        taken.swap(chunks_);
    }
    if (stream) close_later(std::move(stream));
    std::size_t total = 0;
    for (const auto& block : taken) total += block->size();
    Samples joined;
    joined.reserve(total);
    for (const auto& block : taken) joined.insert(joined.end(), block->begin(), block->end());
    return joined;
}

void Recorder::cancel() {
    std::vector<std::shared_ptr<const Samples>> dropped;
    {
        const std::lock_guard guard(lock_);
        accepting_ = false;
        dropped.swap(chunks_);
    }
    close_stream();
}

}  // namespace kalvoora::audio
