// kalvoora-capture SECONDS OUTPUT [--wav]
// Records SECONDS of the default microphone through the recorder and writes the samples to
// OUTPUT, raw (signed 16-bit little-endian, mono, 16 kHz) or as a WAV file. Prints one line
// "samples N blocks B level L" on success. When the microphone cannot be opened it prints
// "MicError: <driver text>" on the error stream and exits with status 3.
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
        std::fprintf(stderr, "usage: kalvoora-capture SECONDS OUTPUT [--wav]\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const std::string output = argv[2];
    const bool wav = argc > 3 && std::strcmp(argv[3], "--wav") == 0;
    try {
        audio::Recorder recorder;
        std::atomic<int> blocks{0};
        recorder.on_chunk = [&blocks](const audio::Samples&) { ++blocks; };
        try {
            recorder.start();
        } catch (const audio::MicError& failure) {
            std::fprintf(stderr, "MicError: %s\n", failure.what());
            return 3;
        }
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
