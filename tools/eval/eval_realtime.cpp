// The streaming session over the real WebSocket client (the Windows build; natively every
// connection fails), against the endpoint in the environment: a whole recording fed in 30 ms
// blocks at the microphone's pace, then finished as the pipeline does.
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "eval.h"
#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/realtime.h"

namespace kalvoora_eval {
namespace {

using namespace kalvoora;

// 480 frames at 16000 Hz last 30 ms, the step by which the feeding loop advances its clock; change
// the two together.
constexpr std::size_t BLOCK_FRAMES = 480;

// Reads a little-endian number from its highest byte down: 80 3E 00 00 gives 0x3E80, which is
// 16000. The uint8_t cast keeps a byte above 0x7F from being sign-extended over the bits already
// gathered. The index is not checked, so callers test the bounds first.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | std::uint8_t(b[at + std::size_t(i)]);
    return v;
}

// The samples of a 16-bit mono PCM WAV file at 16 kHz; anything else is refused.
std::vector<std::int16_t> read_wav(const std::string& bytes) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw std::invalid_argument("not a WAV file");
    bool format_ok = false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::size_t size = le(bytes, at + 4, 4);
        const std::size_t body = at + 8;
        // Tested before any field of the chunk is read, so the reads below stay inside the buffer.
        if (body + size > bytes.size()) throw std::invalid_argument("truncated WAV chunk " + id);
        if (id == "fmt ") {
            if (size < 16) throw std::invalid_argument("short fmt chunk");
            // Format tag 1 is plain PCM. A file with the extensible tag is refused even when its
            // samples are 16-bit PCM.
            format_ok = le(bytes, body, 2) == 1 && le(bytes, body + 2, 2) == 1 &&
                        le(bytes, body + 4, 4) == 16000 && le(bytes, body + 14, 2) == 16;
            if (!format_ok) throw std::invalid_argument("WAV is not 16-bit mono PCM at 16000 Hz");
        } else if (id == "data") {
            if (!format_ok) throw std::invalid_argument("WAV data before its format");
            // An odd last byte is dropped by the division. The first data chunk ends the search,
            // so later chunks are not looked at.
            std::vector<std::int16_t> samples(size / 2);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = std::int16_t(le(bytes, body + 2 * i, 2));
            return samples;
        }
        // RIFF pads chunks to an even length without counting the pad byte: a body at 20 with size
        // 5 puts the next header at 26, not 25.
        at = body + size + (size & 1);
    }
    throw std::invalid_argument("WAV without data");
}

const Registrar reg_realtime_transcribe{
    "realtime_transcribe", [](const Json& args) {
        const auto samples = read_wav(base::read_file(base::to_path(text_arg(args, "wav_path"))));
        const std::string key = text_arg(args, "key");
        logsetup::register_secret(key);
        const std::string model =
            optional_text_arg(args, "model").value_or(realtime::DEFAULT_MODEL);
        const auto language = optional_text_arg(args, "language");
        double timeout =
            config::Settings(config::DEFAULTS()).number("stream_finish_timeout_seconds", 4);
        // A timeout that is not a number is ignored and the configured one stays.
        if (args.contains("timeout") && args.at("timeout").is_number())
            timeout = args.at("timeout").get<double>();

        realtime::RealtimeSession session(key, model, language);
        session.start();
        // Deadlines are counted from this start, so time spent in feed() does not add up: the wait
        // after block 100 ends 3 s in. After a slow block sleep_until returns at once until the
        // loop has caught up.
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < samples.size(); at += BLOCK_FRAMES) {
            // The last block may be short: 1000 samples go out as 480, 480 and 40.
            const std::size_t n = std::min(BLOCK_FRAMES, samples.size() - at);
            session.feed(std::span(samples).subspan(at, n));
            next += std::chrono::milliseconds(30);
            std::this_thread::sleep_until(next);
        }
        Json out = Json::object();
        // Caught here so that sent_samples is still reported and the session is still cancelled
        // and joined. The driver then finds "error" inside "result", not at the top level.
        try {
            out["text"] = session.finish(timeout);
        } catch (const realtime::StreamError& e) {
            out["error"] = std::string(e.what());
        }
        out["sent_samples"] = session.sent_samples();
        session.cancel();
        session.join_for(3);
        return out;
    }};

}  // namespace
}  // namespace kalvoora_eval
