// The upload of a whole 60-second recording, up to the moment its request is handed to the
// transport: the WAV file, the Gemini request and the OpenAI transcription form. The transport
// answers at once, so what is timed is the program's own building of the request.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "kalvoora/ai.h"
#include "kalvoora/audio.h"
#include "kalvoora/config.h"
#include "kalvoora/gemini.h"
#include "kalvoora/net.h"

namespace {

namespace audio = kalvoora::audio;
namespace config = kalvoora::config;
namespace net = kalvoora::net;

audio::Samples recording(double seconds) {
    audio::Samples s(static_cast<std::size_t>(seconds * audio::SAMPLE_RATE));
    for (std::size_t t = 0; t < s.size(); ++t)
        s[t] = std::int16_t(8000 * std::sin(0.05 * double(t)) + double(t * 7919 % 2001) - 1000);
    return s;
}

// Answers every request at once with a fixed body; keeps the size of the last request body.
class InstantTransport : public net::Transport {
  public:
    explicit InstantTransport(std::string answer) : answer_(std::move(answer)) {}
    net::Response send(const net::Request& request) override {
        sent = request.body.size();
        return {200, {}, answer_};
    }
    std::size_t sent = 0;

  private:
    std::string answer_;
};

void BM_WavBytes60s(benchmark::State& state) {
    const audio::Samples s = recording(60);
    for (auto _ : state) benchmark::DoNotOptimize(audio::to_wav_bytes(s));
    state.SetBytesProcessed(state.iterations() * std::int64_t(s.size() * 2));
}
BENCHMARK(BM_WavBytes60s)->Unit(benchmark::kMillisecond);

void BM_GeminiRequest60s(benchmark::State& state) {
    config::Settings cfg(config::DEFAULTS());
    const std::string mode = state.range(0) ? config::MODE_CLEAN : config::MODE_RAW;
    const std::string wav = audio::to_wav_bytes(recording(60));
    auto transport = std::make_shared<InstantTransport>(
        R"({"candidates": [{"content": {"parts": [{"text": "{\"nguyen_van\": \"a\", \"viet_gon\": \"A.\"}"}]}}]})");
    kalvoora::gemini::GeminiTranscriber gemini(cfg);
    const auto client = kalvoora::gemini::make_client("AIza-bench-key-0123456789", 30, transport);
    for (auto _ : state) benchmark::DoNotOptimize(gemini.transcribe(client, wav, mode, 30));
    state.counters["body_bytes"] = double(transport->sent);
}
BENCHMARK(BM_GeminiRequest60s)->Arg(0)->Arg(1)->ArgNames({"clean"})->Unit(benchmark::kMillisecond);

void BM_OpenAIRequest60s(benchmark::State& state) {
    config::Settings cfg(config::DEFAULTS());
    const std::string wav = audio::to_wav_bytes(recording(60));
    auto transport = std::make_shared<InstantTransport>(R"({"text": "xin chào"})");
    kalvoora::ai::Transcriber transcriber(cfg);
    const auto client =
        kalvoora::ai::make_client("sk-bench-key-0123456789", 30, std::nullopt, transport);
    for (auto _ : state) benchmark::DoNotOptimize(transcriber.transcribe(client, wav));
    state.counters["body_bytes"] = double(transport->sent);
}
BENCHMARK(BM_OpenAIRequest60s)->Unit(benchmark::kMillisecond);

}  // namespace
