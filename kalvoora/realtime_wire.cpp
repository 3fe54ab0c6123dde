// What goes over the streaming session's connection, apart from the session itself: the address,
// the session update, and the microphone's audio resampled to 24 kHz and sent as base64 in
// append messages.
#include "kalvoora/realtime.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "kalvoora/ai.h"
#include "kalvoora/net.h"

namespace kalvoora::realtime {

// ---- addresses and messages ----

std::string realtime_url() {
    std::string base = net::base_url_from_env(net::OPENAI_BASE_ENV, ai::OPENAI_DEFAULT_BASE);
    std::string lower = ai::_ascii_lower(base.substr(0, std::min<std::size_t>(base.size(), 8)));
    if (lower.rfind("https://", 0) == 0)
        base = "wss://" + base.substr(8);
    else if (lower.rfind("http://", 0) == 0)
        base = "ws://" + base.substr(7);
    return base + "/realtime?intent=transcription";
}

config::Json session_update(const std::string& model, const std::optional<std::string>& language,
                            const std::string& prompt) {
    config::Json transcription = {{"model", model}};
    if (language && !language->empty()) transcription["language"] = *language;
    if (!prompt.empty()) transcription["prompt"] = prompt;
    config::Json input = {{"format", {{"type", "audio/pcm"}, {"rate", OUT_RATE}}},
                          {"transcription", transcription},
                          {"turn_detection", nullptr}};
    return {{"type", "session.update"},
            {"session", {{"type", "transcription"}, {"audio", {{"input", input}}}}}};
}

namespace {

// Appends the base64 of the samples' little-endian bytes to `out`.
void append_pcm_base64(std::span<const std::int16_t> samples, std::string& out) {
    const std::size_t n = samples.size() * 2;
    const std::size_t at = out.size();
    out.resize(at + base::base64_size(n));
    if constexpr (std::endian::native == std::endian::little) {
        base::write_base64(reinterpret_cast<const unsigned char*>(samples.data()), n,
                           out.data() + at);
    } else {
        std::vector<unsigned char> bytes(n);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto v = static_cast<std::uint16_t>(samples[i]);
            bytes[2 * i] = static_cast<unsigned char>(v & 0xFF);
            bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        base::write_base64(bytes.data(), n, out.data() + at);
    }
}

}  // namespace

std::string pcm_base64(std::span<const std::int16_t> samples) {
    std::string out;
    append_pcm_base64(samples, out);
    return out;
}

std::string append_message(std::span<const std::int16_t> samples) {
    // Base64 needs no escaping inside a JSON string.
    static constexpr std::string_view head = R"({"type":"input_audio_buffer.append","audio":")";
    std::string out;
    out.reserve(head.size() + base::base64_size(samples.size() * 2) + 2);
    out += head;
    append_pcm_base64(samples, out);
    out += "\"}";
    return out;
}

// ---- resampling ----

Resampler::Resampler(int in_rate, int out_rate) : step(double(in_rate) / double(out_rate)) {
    if (in_rate <= 0 || out_rate <= 0) throw std::invalid_argument("sample rates must be positive");
}

std::vector<std::int16_t> Resampler::process(std::span<const std::int16_t> chunk) {
    std::vector<std::int16_t> out;
    process_into(chunk, out);
    return out;
}

void Resampler::process_into(std::span<const std::int16_t> chunk, std::vector<std::int16_t>& out) {
    const std::size_t n = chunk.size();
    if (n == 0) return;
    const std::int64_t first = total_in;  // input position of chunk[0]
    const double end = double(first + std::int64_t(n) - 1);
    std::size_t count = 0;
    if (pos <= end) count = std::size_t(std::floor((end - pos) / step)) + 1;
    // The known points as doubles: the previous chunk's last sample at position first - 1,
    // the chunk, and its last sample once more so that the neighbour of the final position
    // can always be read (it is weighted by zero there).
    // The first chunk has no earlier point: its slot 0 is its own first sample.
    const std::size_t lead = last ? 1 : 0;
    work_.resize(n + lead + 1);
    if (last) work_[0] = *last;
    for (std::size_t i = 0; i < n; ++i) work_[i + lead] = chunk[i];
    work_[n + lead] = chunk[n - 1];
    // Positions relative to slot 0: subtracting that integer position from a position at or
    // above it is exact, so the interpolation weights are those of the absolute positions.
    const double* known = work_.data();
    const double shift = double(first - std::int64_t(lead));
    if (offsets_.size() < count) {
        const std::size_t had = offsets_.size();
        offsets_.resize(count);
        for (std::size_t k = had; k < count; ++k) offsets_[k] = step * double(k);
    }
    const std::size_t at = out.size();
    out.resize(at + count);
    std::int16_t* o = out.data() + at;
    // Adding and taking away 1.5 * 2^52 rounds to the nearest integer, halves to even. An
    // interpolation between two 16-bit values stays within their range, so the clip to
    // -32768..32767 never changes a value and is left out.
    constexpr double ROUND = 6755399441055744.0;
    const double* offset = offsets_.data();
    for (std::size_t k = 0; k < count; ++k) {
        const double r = (pos + offset[k]) - shift;
        const int slot = int(r);  // r >= 0: truncation is the floor
        const double frac = r - double(slot);
        const double a = known[slot];
        const double v = a + (known[slot + 1] - a) * frac;
        o[k] = static_cast<std::int16_t>(int((v + ROUND) - ROUND));
    }
    pos += step * double(count);
    total_in += std::int64_t(n);
    last = double(chunk[n - 1]);
}

}  // namespace kalvoora::realtime
