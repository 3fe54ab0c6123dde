// The recording checks: check_audio and audio_stats on a list of samples.
#include "eval.h"
#include "kalvoora/audio.h"

#include <stdexcept>

namespace kalvoora_eval {
namespace {

namespace audio = kalvoora::audio;

// Checks each element before it is narrowed, so a bad sample ends in an error reply instead of a
// wrapped value: 40000 cast to 16 bits would become -25536. An empty list passes and gives an
// empty recording.
audio::Samples samples_arg(const Json& args) {
    const Json& list = args.at("samples");
    if (!list.is_array()) throw std::invalid_argument("samples must be a list of integers");
    audio::Samples samples;
    samples.reserve(list.size());
    for (const Json& v : list) {
        // False for any float, even a whole one such as 1.0. Without this test get<long long>()
        // would cut 1.7 down to 1 without complaint.
        if (!v.is_number_integer())
            throw std::invalid_argument("samples must be a list of integers");
        const auto value = v.get<long long>();
        if (value < -32768 || value > 32767)
            throw std::invalid_argument("sample out of the 16-bit range");
        samples.push_back(static_cast<std::int16_t>(value));
    }
    return samples;
}

int rate_arg(const Json& args) {
    // The default stands in only for an absent key. An explicit null reaches get<int>() and
    // throws, unlike in optional_text_arg; number_arg behaves the same way.
    return args.contains("samplerate") ? args.at("samplerate").get<int>() : audio::SAMPLE_RATE;
}

double number_arg(const Json& args, const char* name, double fallback) {
    return args.contains(name) ? args.at(name).get<double>() : fallback;
}

const Registrar reg_check_audio{"check_audio", [](const Json& args) {
                                    const auto verdict = audio::check_audio(
                                        samples_arg(args), rate_arg(args),
                                        number_arg(args, "min_seconds", 0.5),
                                        number_arg(args, "silence_threshold", 200),
                                        number_arg(args, "min_speech_seconds", 0.3));
                                    // An empty verdict becomes {"result": null}, which a driver
                                    // can tell apart from the {"error": ...} line that a bad
                                    // argument gives.
                                    return verdict ? Json(*verdict) : Json(nullptr);
                                }};

const Registrar reg_audio_stats{"audio_stats", [](const Json& args) {
                                    const audio::AudioStats stats =
                                        audio::audio_stats(samples_arg(args), rate_arg(args),
                                                           number_arg(args, "base_threshold", 200));
                                    // Json is the ordered variant, so the keys are written in the
                                    // order listed here.
                                    return Json{{"seconds", stats.seconds},
                                                {"peak", stats.peak},
                                                {"rms", stats.rms},
                                                {"voiced", stats.voiced}};
                                }};

}  // namespace
}  // namespace kalvoora_eval
