// The streaming session's own work for one 300-second recording: every 30 ms block resampled
// to 24 kHz and every batch of at least 2,400 samples base64-encoded into its append message.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kalvoora/realtime.h"

namespace {

using kalvoora::realtime::append_message;
using kalvoora::realtime::Resampler;
using kalvoora::realtime::SEND_SAMPLES;

std::vector<std::vector<std::int16_t>> recording(int seconds) {
    // Multiplying before dividing keeps whole blocks: 300 s gives 300,000 / 30 = 10,000, while 1 s
    // gives 33 and drops the last 10 ms.
    std::vector<std::vector<std::int16_t>> blocks(std::size_t(seconds) * 1000 / 30);
    long long t = 0;
    for (auto& b : blocks) {
        b.resize(480);
        for (auto& s : b) {
            // The sum stays within ±9000, so the cast cannot overflow. `t` is 64-bit because t *
            // 7919 passes 32 bits within a 300 s recording.
            s = std::int16_t(8000 * std::sin(0.05 * double(t)) + double(t * 7919 % 2001) - 1000);
            ++t;
        }
    }
    return blocks;
}

void BM_ResampleAndEncode300s(benchmark::State& state) {
    const auto blocks = recording(300);
    std::size_t bytes = 0;
    for (auto _ : state) {
        Resampler r;
        std::vector<std::int16_t> batch;
        batch.reserve(2 * SEND_SAMPLES);
        // Reset each pass, so the counter reports one recording's bytes, not a running total.
        bytes = 0;
        for (const auto& b : blocks) {
            r.process_into(b, batch);
            // A block gives about 720 samples at 24 kHz, so a batch goes out at the fourth, near
            // 2,880.
            if (batch.size() >= SEND_SAMPLES) {
                bytes += append_message(batch).size();
                batch.clear();
            }
        }
        // The tail below the threshold still needs its own message.
        if (!batch.empty()) bytes += append_message(batch).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["message_bytes"] = double(bytes);
}
BENCHMARK(BM_ResampleAndEncode300s)->Unit(benchmark::kMillisecond);

void BM_Resample300s(benchmark::State& state) {
    const auto blocks = recording(300);
    std::vector<std::int16_t> out;
    // 300 s at 24 kHz is 7,200,000 samples; the spare room keeps reallocation out of the timing.
    out.reserve(7'300'000);
    for (auto _ : state) {
        Resampler r;
        out.clear();
        for (const auto& b : blocks) r.process_into(b, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Resample300s)->Unit(benchmark::kMillisecond);

}  // namespace
