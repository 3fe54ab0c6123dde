// The recording checks on a long recording, and the recorder's per-block work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "kalvoora/audio.h"

namespace audio = kalvoora::audio;

namespace {

// Speech-like: bursts of loud noise of varying length between quieter stretches.
audio::Samples recording(double seconds) {
    std::mt19937 random(42);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    audio::Samples s(static_cast<std::size_t>(seconds * audio::SAMPLE_RATE));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / audio::SAMPLE_RATE;
        const float loudness = std::sin(t * 2.1) + std::sin(t * 5.3) > 0.4 ? 3000.0f : 60.0f;
        s[i] = static_cast<std::int16_t>(std::clamp(noise(random) * loudness, -32768.0f, 32767.0f));
    }
    return s;
}

// A device whose stream never calls back: the benchmark hands the blocks to the handler itself.
struct IdleDevice : audio::Device {
    struct Stream : audio::InputStream {
        void start() override {}
        void stop() override {}
        void close() override {}
    };
    void check_input_settings(int, int) override {}
    std::unique_ptr<audio::InputStream> open_input(int, int, int, audio::BlockCallback) override {
        return std::make_unique<Stream>();
    }
};

void BM_CheckAndStats300s(benchmark::State& state) {
    const audio::Samples s = recording(300);
    for (auto _ : state) {
        benchmark::DoNotOptimize(audio::check_audio(s));
        benchmark::DoNotOptimize(audio::audio_stats(s));
    }
    state.counters["voiced_s"] = audio::audio_stats(s).voiced;
}
BENCHMARK(BM_CheckAndStats300s)->Unit(benchmark::kMillisecond);

// One 480-sample block through the handler: copy, append, hook, RMS, level.
void BM_BlockHandler(benchmark::State& state) {
    audio::Recorder recorder(audio::SAMPLE_RATE, std::make_shared<IdleDevice>());
    const bool with_hook = state.range(0) != 0;
    std::size_t fed = 0;
    if (with_hook) recorder.on_chunk = [&fed](const audio::Samples& block) { fed += block.size(); };
    const audio::Samples block = recording(0.03);
    recorder.start();  // blocks count only while recording
    std::int64_t n = 0;
    for (auto _ : state) {
        recorder._on_block(block.data(), block.size(), 1);
        if (++n % 20000 == 0) {  // keep memory bounded: 20,000 blocks are 10 minutes
            state.PauseTiming();
            recorder.start();
            state.ResumeTiming();
        }
    }
    recorder.cancel();
    benchmark::DoNotOptimize(fed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockHandler)->Arg(0)->Arg(1)->ArgNames({"hook"});

}  // namespace
