// kalvoora-capture SECONDS OUTPUT [--wav] [--warm-up-race]
// Records SECONDS of the default microphone through the recorder and writes the samples to
// OUTPUT, raw (signed 16-bit little-endian, mono, 16 kHz) or as a WAV file. Prints "recording"
// once the microphone is open, "audio" once the first block has arrived (SECONDS count from
// then; at most 15 s are spent waiting for it), "first block after MS ms" (from the start of the
// recording, the microphone's start-up) and "samples N blocks B level L" at the end. When
// the microphone cannot be opened it prints "MicError: <driver text>" on the error stream and exits
// with status 3.
// --warm-up-race initialises the audio library on a second thread while the recording starts,
// as the program's warm-up thread may do at start-up.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kalvoora/audio.h"
#include "kalvoora/base.h"

namespace audio = kalvoora::audio;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kalvoora-capture SECONDS OUTPUT [--wav] [--warm-up-race]\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const std::string output = argv[2];
    bool wav = false, race = false;
    for (int i = 3; i < argc; ++i) {
        wav = wav || std::strcmp(argv[i], "--wav") == 0;
        race = race || std::strcmp(argv[i], "--warm-up-race") == 0;
    }
    try {
        audio::Recorder recorder;
        std::atomic<int> blocks{0};
        using Clock = std::chrono::steady_clock;
        std::atomic<Clock::rep> first_block{0};
        recorder.on_chunk = [&blocks, &first_block](const audio::Samples&) {
            if (blocks++ == 0) first_block = Clock::now().time_since_epoch().count();
        };
        std::thread warm_up;
        if (race) {
            warm_up = kalvoora::base::start_thread("warm-up", [] { audio::warm_up(); });
        }
        const Clock::time_point started = Clock::now();
        try {
            recorder.start();
        } catch (const audio::MicError& failure) {
            if (warm_up.joinable()) warm_up.join();
            std::fprintf(stderr, "MicError: %s\n", failure.what());
            return 3;
        }
        if (warm_up.joinable()) warm_up.join();
        std::printf("recording\n");
        std::fflush(stdout);
        // The recording time counts from the first block, or from a bounded wait for it.
        for (int i = 0; i < 1500 && blocks == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf(blocks > 0 ? "audio\n" : "no audio yet\n");
        if (blocks > 0) {
            const Clock::duration startup = Clock::duration(first_block.load()) - started.time_since_epoch();
            std::printf("first block after %.1f ms\n",
                        std::chrono::duration<double, std::milli>(startup).count());
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double level = recorder.level;
        const audio::Samples samples = recorder.stop();
        recorder.on_chunk = nullptr;
        std::string bytes;
        if (wav) {
            bytes = audio::to_wav_bytes(samples);
        } else {
            bytes.resize(samples.size() * 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const auto v = static_cast<std::uint16_t>(samples[i]);
                bytes[2 * i] = static_cast<char>(v & 0xFF);
                bytes[2 * i + 1] = static_cast<char>(v >> 8);
            }
        }
        kalvoora::base::write_file(kalvoora::base::to_path(output), bytes);
        std::printf("samples %zu blocks %d level %.3f\n", samples.size(), blocks.load(), level);
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "capture failed: %s\n", failure.what());
        return 1;
    }
}
