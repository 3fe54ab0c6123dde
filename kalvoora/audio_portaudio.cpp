// The audio device over PortAudio, on both builds (PortAudio is cross-platform).
#include <portaudio.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "kalvoora/audio.h"

namespace kalvoora::audio {

namespace {

// For paUnanticipatedHostError the host API's own message is preferred; when it is missing or
// empty, as for every other code, PortAudio's generic text is used. The number is appended either
// way.
std::string _error_text(PaError code) {
    std::string text;
    if (code == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host != nullptr && host->errorText != nullptr && host->errorText[0] != '\0')
            text = host->errorText;
    }
    if (text.empty()) text = Pa_GetErrorText(code);
    // The longest result is 14 characters, an 11-character int, the bracket and the NUL: 27 bytes,
    // so 40 never truncates.
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, " [PaErrorCode %d]", static_cast<int>(code));
    return text + suffix;
}

// Only negative codes are PortAudio errors. Zero and positive values pass silently, so a caller
// for whom a positive value is also a failure must map it first.
void _check(PaError code, const char* what) {
    if (code < 0) throw DeviceError(std::string(what) + ": " + _error_text(code));
}

// Pa_Initialize counts its callers, but two threads calling it at once is not safe; the
// library is initialised once for the process, under this lock, and never terminated (the
// process ends without running destructors). A failed attempt is tried again next time.
std::mutex _init_lock;
bool _initialised = false;

void _ensure_initialised() {
    const std::lock_guard guard(_init_lock);
    if (_initialised) return;
    // A failure throws before the flag is set, which is what lets the next call try again.
    _check(Pa_Initialize(), "Pa_Initialize");
    _initialised = true;
}

PaStreamParameters _input_parameters(int channels) {
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice)
        throw DeviceError("No default input device: " + _error_text(paDeviceUnavailable));
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (info == nullptr)
        throw DeviceError("Error querying the default input device: " +
                          _error_text(paInvalidDevice));
    PaStreamParameters parameters{};
    parameters.device = device;
    parameters.channelCount = channels;
    parameters.sampleFormat = paInt16;
    // The high-latency default asks for larger driver buffers: blocks may arrive a little later,
    // but a busy machine is less likely to lose samples.
    parameters.suggestedLatency = info->defaultHighInputLatency;
    parameters.hostApiSpecificStreamInfo = nullptr;
    return parameters;
}

class PortAudioStream final : public InputStream {
  public:
    PortAudioStream(BlockCallback callback, int channels)
        : callback_(std::move(callback)), channels_(channels) {}
    ~PortAudioStream() override {
        // Non-null only when close() never ran, for example when starting the stream threw.
        if (stream_ != nullptr) Pa_CloseStream(stream_);  // stops it first when still running
    }

    void open(const PaStreamParameters& parameters, int samplerate, int frames_per_block) {
        // The driver keeps this pointer for on_block, so the object must stay at one address until
        // the stream is closed. The null output parameters make the stream input-only.
        _check(Pa_OpenStream(&stream_, &parameters, nullptr, samplerate,
                             static_cast<unsigned long>(frames_per_block), paNoFlag,
                             &PortAudioStream::on_block, this),
               "Error opening InputStream");
    }
    void start() override { _check(Pa_StartStream(stream_), "Error starting stream"); }
    // Pa_StopStream waits for pending buffers, so on_block can still run during this call.
    void stop() override { _check(Pa_StopStream(stream_), "Error stopping stream"); }
    void close() override {
        PaStream* stream = stream_;
        // Cleared before the close, so that when closing fails and throws, the destructor does not
        // close the same stream again.
        stream_ = nullptr;
        if (stream != nullptr) _check(Pa_CloseStream(stream), "Error closing stream");
    }

  private:
    // Runs on the driver's thread. Time information and status flags are ignored; nothing may
    // escape into the driver.
    static int on_block(const void* input, void*, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                        void* self_pointer) {
        auto* self = static_cast<PortAudioStream*>(self_pointer);
        try {
            // PortAudio does not pass the channel count to its callback, so the one given at
            // opening is used.
            self->callback_(static_cast<const std::int16_t*>(input), frames, self->channels_);
        } catch (...) {
        }
        // Returned even after the callback threw: one failed block does not end the stream.
        return paContinue;
    }

    BlockCallback callback_;
    int channels_;
    PaStream* stream_ = nullptr;
};

class PortAudioDevice final : public Device {
  public:
    void check_input_settings(int samplerate, int channels) override {
        _ensure_initialised();
        const PaStreamParameters parameters = _input_parameters(channels);
        const PaError status = Pa_IsFormatSupported(&parameters, nullptr, samplerate);
        // _check ignores positive codes, so an unexpected positive status becomes paInternalError
        // and still throws.
        if (status != paFormatIsSupported)
            _check(status < 0 ? status : paInternalError, "Error opening InputStream");
    }

    std::unique_ptr<InputStream> open_input(int samplerate, int channels, int frames_per_block,
                                            BlockCallback callback) override {
        // Must come first: the default device can be queried only once the library is initialised.
        _ensure_initialised();
        const PaStreamParameters parameters = _input_parameters(channels);
        auto stream = std::make_unique<PortAudioStream>(std::move(callback), channels);
        stream->open(parameters, samplerate, frames_per_block);
        return stream;
    }
};

}  // namespace

std::shared_ptr<Device> portaudio_device() {
    // The static is built once even when threads race here, and building it does not touch
    // PortAudio; the library starts with the first check, open or warm_up.
    static const std::shared_ptr<Device> device = std::make_shared<PortAudioDevice>();
    return device;
}

void warm_up() {
    // A recording that starts meanwhile waits on the same lock, then finds the flag set.
    _ensure_initialised();
}

}  // namespace kalvoora::audio
