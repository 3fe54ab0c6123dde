// The recording state machine: idle, recording, processing, driven by the hotkey, the tray,
// Esc and the length limit.
#include "kalvoora/app.h"

#include "kalvoora/logsetup.h"
#include "kalvoora/presslogic.h"

namespace kalvoora::app {
namespace {

// Carries one dictation from the key press to the result. _start_recording checks for a key, opens
// the microphone and, where it can, a streaming session; _stop_and_process moves samples, session
// and keys into _hand_over, whose `process` job runs _process and ends by setting IDLE. The entry
// points take the recursive `lock` before they change `state`, and the private steps they call
// rely on it being held. DictationKeys travels with the recording, reads a key on first use and
// reads none once wiped.
const logsetup::Logger log{"kalvoora"};

// A setting as stored: 300 stays "300", 300.0 stays "300.0".
std::string stored_text(const config::Json& value) {
    return value.is_string() ? value.get<std::string>() : config::serialize(value);
}

}  // namespace

DictationKeys::DictationKeys(Read read) : read_(std::move(read)) {
    for (const auto& [id, label] : config::PROVIDER_LABELS) keys_.emplace_back(id, std::nullopt);
}

const std::optional<std::string>& DictationKeys::get(const std::string& provider) {
    static const std::optional<std::string> none;
    for (auto& [id, key] : keys_) {
        if (id != provider) continue;
        // A read that found no key is not remembered, so the next call reads again; after wipe
        // nothing is read, so a wiped key does not come back this way.
        if (!key && !wiped_) key = read_(id);
        return key;
    }
    return none;
}

const ai::ProviderKeys& DictationKeys::all() {
    for (const auto& [id, key] : keys_) get(id);
    return keys_;
}

void DictationKeys::set(const std::string& provider, std::optional<std::string> key) {
    for (auto& [id, held] : keys_) {
        if (id != provider) continue;
        if (held) keystore::wipe(*held);
        held = std::move(key);
    }
}

void DictationKeys::wipe() {
    wiped_ = true;
    for (auto& [id, key] : keys_) {
        if (key) keystore::wipe(*key);
        key.reset();
    }
}

std::shared_ptr<DictationKeys> App::_new_keys() {
    return std::make_shared<DictationKeys>([this](const std::string& id) { return get_key(id); });
}

// Only a recording's keys follow: once handed over, the processing uses what it has.
void App::_recording_key_changed(const std::string& provider_id, std::optional<std::string> key) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (recording_keys_) recording_keys_->set(provider_id, std::move(key));
}

void App::on_hotkey() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Cleared first: the press that stops a recording, or comes during processing, must not look
    // like one that started it when it is released.
    _press_started = false;
    if (in_state(IDLE)) {
        _start_recording();
        // _start_recording can return with the state still IDLE (no key, no microphone), so the
        // flag follows the state rather than the attempt.
        _press_started = in_state(RECORDING);
    } else if (in_state(RECORDING)) {
        _stop_and_process();
    }
}

void App::on_hotkey_release(double held) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const bool started = _press_started;
    _press_started = false;
    if (in_state(RECORDING) && presslogic::stop_on_release(started, held)) {
        log.info("Tha phim sau %.2fs -> dung (giu de noi)", held);
        _stop_and_process();
    }
}

void App::toggle_from_tray() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    _press_started = false;
    if (in_state(IDLE)) {
        _start_recording();
    } else if (in_state(RECORDING)) {
        _stop_and_process();
    }
}

void App::on_esc() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!in_state(RECORDING)) return;
    recorder->cancel();
    _close_stream();
    recording_keys_.reset();
    if (hotkeys) hotkeys->esc_off();
    if (tray) tray->set_recording(false);
    state = IDLE;
    overlay->post(overlay::STATE_HIDDEN);
    log.info("Huy ghi am (Esc)");
}

void App::_check_max_duration() {
    // The common case on every tick: no lock taken.
    if (!in_state(RECORDING)) return;
    const config::Json limit = cfg.get("max_record_seconds");
    // With a limit of 300, an elapsed time of 299.9 returns here and 300.0 goes on to stop. A
    // setting that is not a number means no limit.
    if (!limit.is_number() || recorder->elapsed() < limit.get<double>()) return;
    // The first look at the state was without the lock, so the hotkey or Esc may have ended the
    // recording since; hence the second look.
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!in_state(RECORDING)) return;
    log.info("Tu dung sau %s giay", stored_text(limit).c_str());
    _stop_and_process();
}

// Needs `lock` held. Both failure returns come before `state` and `recording_keys_` are set, so
// the state stays IDLE and the next press can try again.
void App::_start_recording() {
    std::shared_ptr<DictationKeys> keys = _new_keys();
    if (!keys->get(provider())) {
        log.info("Chua co khoa -> mo man dan khoa");
        open_key_window_async(provider());
        return;
    }
    try {
        recorder->start();
    } catch (const audio::MicError& e) {
        log.error("E2: khong mo duoc micro: %s", e.what());
        overlay->post(overlay::STATE_ERROR, message_for("E2"));
        return;
    }
    state = RECORDING;
    // Must be set, like the own words below, before _open_stream, which takes the key and the
    // vocabulary line from them.
    recording_keys_ = keys;
    _set_own_words(ai::read_own_words(layout.own_words_path()));
    _open_stream();
    if (hotkeys) hotkeys->esc_on();
    if (tray) tray->set_recording(true);
    overlay->post(overlay::STATE_LISTENING);
    keys->all();  // the other recognizer's too, for a fallback: read now, not after the key-up
}

// Streaming is an optional head start: on an early return or an exception `stream` stays empty and
// the whole recording is sent after it ends.
void App::_open_stream() {
    _close_stream();
    if (cfg.get("stream_enabled") == false || provider() != config::PROVIDER_OPENAI) return;
    const std::optional<std::string>& key = recording_keys_->get(config::PROVIDER_OPENAI);
    keystore::KeySource* source = source_of(config::PROVIDER_OPENAI);
    if (!key || (source != nullptr && source->base_url())) return;
    try {
        auto session = std::make_shared<realtime::RealtimeSession>(
            *key, cfg.text("openai_stream_model", realtime::DEFAULT_MODEL),
            config::api_language(cfg), services_.connect, 5.0, realtime::IN_RATE,
            realtime::Timing{services_.clock, services_.sleep}, ai::own_words_line(_own_words()));
        session->start();
        stream = session;
        // The recorder's callback holds a weak pointer, so it does not keep a session alive that
        // the App has let go.
        std::weak_ptr<realtime::RealtimeSession> weak = session;
        recorder->on_chunk = [weak](const audio::Samples& block) {
            if (auto s = weak.lock()) s->feed(block);
        };
    } catch (...) {
        log.exception(std::current_exception(), "Khong mo duoc streaming -> dung cach cu");
        stream.reset();
    }
}

std::shared_ptr<realtime::RealtimeSession> App::_close_stream() {
    recorder->on_chunk = nullptr;
    std::shared_ptr<realtime::RealtimeSession> session = std::move(stream);
    stream.reset();
    if (session) session->cancel();
    return session;
}

void App::_stop_and_process() {
    const double released_at = now();
    audio::Samples samples = recorder->stop();
    recorder->on_chunk = nullptr;
    // Moved out without the cancel that _close_stream does: the processing still has to fetch the
    // text from this session.
    std::shared_ptr<realtime::RealtimeSession> session = std::move(stream);
    stream.reset();
    // Counted once: the log line here and the checks of the processing share it.
    const double threshold = cfg.number("silence_threshold", 200);
    const double voiced = audio::voiced_seconds(samples, audio::SAMPLE_RATE, threshold);
    const audio::AudioStats stats =
        audio::audio_stats(samples, audio::SAMPLE_RATE, threshold, voiced);
    log.info("Dung ghi: %.2fs, dinh %lld, RMS %.1f, co tieng %.2fs", stats.seconds, stats.peak,
             stats.rms, stats.voiced);
    if (hotkeys) hotkeys->esc_off();
    if (tray) tray->set_recording(false);
    _hand_over(std::move(samples), cfg.text("mode"),
               {std::move(session), std::move(recording_keys_), released_at, voiced});
}

// Under `lock`: the recording goes to a `process` thread; a mode changed meanwhile counts from
// the next recording on. False when no thread could be started (the recording is lost then).
bool App::_hand_over(audio::Samples samples, const std::string& mode, Handed handed) {
    // From here the hotkey, the tray, Esc and a retry are ignored until IDLE returns.
    state = PROCESSING;
    overlay->post(overlay::STATE_PROCESSING, "Đang viết…");
    if (!handed.keys) handed.keys = _new_keys();  // read on the `process` thread
    // `handed` is copied into the job, not moved, so that the failure branch still has the keys to
    // wipe and the session to cancel.
    const bool started =
        _run_job("process", [this, samples = std::move(samples), mode, handed]() mutable {
            _process(std::move(samples), mode, std::move(handed));
        });
    if (!started) {
        handed.keys->wipe();
        if (handed.stream) handed.stream->cancel();
        state = IDLE;  // ready for the next dictation
    }
    return started;
}

void App::retry_kept() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!in_state(IDLE)) return;  // like the other tray actions of a dictation
    std::optional<KeptRecording::Recording> recording = kept.take();
    if (!recording) return;
    refresh_tray();
    log.info("Thu lai ban ghi vua roi (%.2fs, che do %s)",
             static_cast<double>(recording->samples.size()) / audio::SAMPLE_RATE,
             recording->mode.c_str());
    _set_own_words(ai::read_own_words(layout.own_words_path()));
    // The empty Handed means no session, no key-up time and no voiced measure: _hand_over supplies
    // fresh keys, and the processing measures the voice itself and sends the whole recording.
    _hand_over(std::move(recording->samples), recording->mode, {});
}

void App::_process(audio::Samples samples, std::string mode, Handed handed) {
    try {
        const Outcome out = process_audio(samples, mode, std::move(handed));
        std::string message = out.message;
        // An E4 outcome carries no code, so keep wipes these samples and returns false; if an
        // earlier E3 recording is still kept, available makes the hint appear all the same.
        if (out.state == overlay::STATE_DONE) {
            kept.drop();  // an older failed recording is not worth sending any more
        } else if (kept.keep(out.code, std::move(samples), mode) || kept.available()) {
            message += RETRY_HINT;
        }
        refresh_tray();  // the retry row follows
        overlay->post(out.state, message);
        if (out.state == overlay::STATE_DONE && cfg.get("first_success_done") != true) {
            cfg.set("first_success_done", true);
            save();
            const std::string hint = "Tuyệt! Lần sau cứ " + hotkey_text();
            _run_job("first-success", [this, hint] {
                sleep(1.0);
                overlay->post(overlay::STATE_DONE, hint, 3.0);
            });
        }
    } catch (...) {
        log.exception(std::current_exception(), "Loi khong luong truoc khi xu ly");
        std::string message = message_for("E3");
        if (kept.available()) message += RETRY_HINT;
        overlay->post(overlay::STATE_ERROR, message);
    }
    // Locked only for this change: the recognition above runs without the lock, which keeps the
    // hotkey and Esc handlers from waiting on it.
    std::lock_guard<std::recursive_mutex> guard(lock);
    state = IDLE;
}

}  // namespace kalvoora::app
