// Processing one recording: checks, recognizer (streamed or whole, with fallback), guards,
// history and paste.
#include "kalvoora/app.h"

#include <algorithm>

#include "kalvoora/history.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::app {
namespace {

const logsetup::Logger log{"kalvoora"};

// Characters as users count them: code points, not bytes.
int code_points(const std::string& text) {
    return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string trim_line_ends(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

// A recognizer's (text, verbatim flag) with the text in composed form: the guards, the history
// and the paste all see composed text.
std::pair<std::string, bool> composed(std::pair<std::string, bool> result) {
    result.first = ai::to_nfc(result.first);
    return result;
}

}  // namespace

std::vector<std::string> App::sent_prompts() const {
    std::vector<std::string> prompts = {cfg.text("transcribe_prompt"), ai::CLEANUP_SYSTEM_PROMPT,
                                        gemini::RAW_INSTRUCTION, gemini::CLEAN_INSTRUCTION,
                                        gemini::USER_TEXT};
    for (const auto& [lang, line] : gemini::LANG_LINES) prompts.push_back(line);
    for (const auto& old : config::OLD_TRANSCRIBE_PROMPTS) prompts.push_back(old);
    // Only the introduction of the own words: with a list of a few words, a dictation that
    // names some of them would read as a near repeat of the whole line. Echoes of the line or
    // the list are caught by echoes_own_words.
    if (!_own_words().empty()) prompts.push_back(ai::OWN_WORDS_INTRO);
    return prompts;
}

Outcome App::process_audio(const audio::Samples& samples, const std::string& mode, Handed handed) {
    struct CloseSession {
        Handed& h;
        ~CloseSession() {
            // No session stays connected after processing, whatever happened, and no key stays.
            if (h.stream && !h.stream->done()) h.stream->cancel();
            if (h.keys) h.keys->wipe();
        }
    } close{handed};
    if (!handed.keys) handed.keys = _new_keys();
    return _process_audio(samples, mode, handed);
}

Outcome App::_process_audio(const audio::Samples& samples, const std::string& mode,
                            const Handed& handed) {
    const std::shared_ptr<realtime::RealtimeSession>& session = handed.stream;
    const std::optional<double> released_at = handed.released_at;
    DictationKeys& keys = *handed.keys;
    const double threshold = cfg.number("silence_threshold", 200);
    const double voiced = handed.voiced
                              ? *handed.voiced
                              : audio::voiced_seconds(samples, audio::SAMPLE_RATE, threshold);
    const std::optional<std::string> problem =
        audio::check_audio(samples, audio::SAMPLE_RATE, cfg.number("min_record_seconds", 0.5),
                           threshold, cfg.number("min_speech_seconds", 0.3), voiced);
    if (problem == "blocked") {
        log.error("E2: micro tra ve toan im lang tuyet doi (co the bi chan quyen)");
        return {overlay::STATE_ERROR, message_for("E2")};
    }
    if (problem) {
        log.info("E4: am thanh %s (%.2f giay)", problem->c_str(),
                 static_cast<double>(samples.size()) / audio::SAMPLE_RATE);
        return {overlay::STATE_ERROR, message_for("E4")};
    }
    const std::string current = provider();
    const std::optional<std::string>& key = keys.get(current);  // wiped by process_audio
    if (!key) {
        open_key_window_async(current);
        return {overlay::STATE_ERROR, message_for("E1", current)};
    }
    std::string text;
    bool fell_back = false;
    std::string used;
    bool streamed_text = false;
    std::string tried = current;  // the recognizer asked last
    // The user's clipboard as it is now, copied before the recognizer is asked rather than after
    // its answer; the paste copies it again if the user copies something meanwhile.
    std::shared_ptr<const ClipboardCopy> copied;
    if (desktop_.copy_clipboard) {
        try {
            copied = desktop_.copy_clipboard();
        } catch (...) {  // the paste copies it then
            log.exception(std::current_exception(), "Khong chup duoc clipboard cu");
        }
    }
    {
        std::string wav = audio::to_wav_bytes(samples);
        const double t0 = now();
        try {
            std::optional<std::pair<std::string, bool>> streamed;
            if (session && current == config::PROVIDER_OPENAI)
                streamed = _stream_result(*session, *key, mode);
            if (streamed) {
                std::tie(text, fell_back) = *streamed;
                used = config::PROVIDER_OPENAI;
                streamed_text = true;
            } else {
                const ai::FallbackResult r = transcribe_auto(current, keys, wav, mode, &tried);
                text = r.text, fell_back = r.verbatim, used = r.provider;
            }
            const std::optional<std::string> lang = config::api_language(cfg);
            if (ai::foreign_text(text, lang)) {
                log.warning("Ket qua khong phai ngon ngu '%s' (%s) -> thu lai 1 lan",
                            lang.value_or("None").c_str(), used.c_str());
                const ai::FallbackResult r = transcribe_auto(current, keys, wav, mode, &tried);
                text = r.text, fell_back = r.verbatim, used = r.provider;
                streamed_text = false;
                if (ai::foreign_text(text, lang)) {
                    log.warning("E4: van ra chu la sau khi thu lai (khong dan)");
                    return {overlay::STATE_ERROR, message_for("E4")};
                }
            }
            if (ai::is_prompt_echo(text, sent_prompts()) ||
                ai::echoes_own_words(text, _own_words())) {
                log.warning("E4: %s tra ve loi dan/cau goi y (khong dan)", used.c_str());
                return {overlay::STATE_ERROR, message_for("E4")};
            }
            if (ai::is_stock_result(text, voiced)) {
                log.warning("E4: cau bia quen thuoc cua mo hinh (khong dan)");
                return {overlay::STATE_ERROR, message_for("E4")};
            }
        } catch (const ai::AIError& e) {
            log.error("%s khi chep (%s): %s", e.code.c_str(), current.c_str(), e.detail.c_str());
            if (e.code == "E1") {
                // A saved key the service refused (a missing one was told above): the window
                // opens on the recognizer that refused it, which is the other one when it was
                // asked after the current one failed, and says so.
                const std::string refused = key_refused_message(tried);
                open_key_window_async(tried, refused);
                return {overlay::STATE_ERROR, refused, e.code};
            }
            return {overlay::STATE_ERROR, message_for(e.code), e.code};
        }
        keys.wipe();  // no longer needed: the paste may take a while
        // Nor is the recording's WAV form (up to 9.6 MB for 300 s): released before the history
        // write and the paste.
        std::string().swap(wav);
        if (text.empty()) {
            log.info("E4: API tra ve chu rong");
            return {overlay::STATE_ERROR, message_for("E4")};
        }
        text = trim_line_ends(std::move(text));
        std::string label = config::label_of(config::MODE_LABELS, mode).value_or(mode) + " · " +
                            config::label_of(config::PROVIDER_NAMES, used).value_or(used);
        if (used != current) label += " (tự chuyển)";
        if (fell_back) label += " (lỗi dọn → nguyên văn)";
        // The history line is written once, right after the paste keys went out (the words are in
        // the target by then and the paste waits for its read anyway), or after a paste that
        // failed before them. Shared, since the paste's options may outlive this call.
        auto in_history = std::make_shared<std::optional<bool>>();
        auto write_history = [this, in_history, label, text,
                              max_items = cfg.number("history_max", 200)] {
            if (in_history->has_value()) return;
            try {
                history::append(history_path, label, text, max_items);
                *in_history = true;
            } catch (...) {
                // The words matter more than the history line: log it and paste anyway.
                log.exception(std::current_exception(), "Khong ghi duoc lich su");
                *in_history = false;
            }
        };
        const std::string via = streamed_text ? ", streaming" : "";
        log.info("Chep xong (%s%s): %d ky tu, che do %s%s, %.1fs", used.c_str(), via.c_str(),
                 code_points(text), mode.c_str(), fell_back ? " (don loi -> nguyen van)" : "",
                 now() - t0);
        _ensure_paste_target();
        try {
            if (!desktop_.paste_text) throw std::runtime_error("this build has no clipboard paste");
            PasteOptions options = paste_options();
            options.copied = std::move(copied);
            options.on_pasted = [this, released_at, used, mode, via, write_history] {
                if (released_at) {  // up to the keys, before anything else
                    log.info("Tha phim -> dan: %.2f giay (%s, %s%s)", now() - *released_at,
                             used.c_str(), mode.c_str(), via.c_str());
                }
                write_history();
            };
            // Without the history line the words exist only in this text: a failed paste then
            // leaves it on the clipboard rather than the user's older copy.
            options.keep_text_on_failure = [in_history] {
                return in_history->has_value() && !**in_history;
            };
            desktop_.paste_text(text, options);
            write_history();  // already written unless the paste never came to its keys
        } catch (const PasteFailedTextKept&) {
            log.exception(std::current_exception(),
                          "Dan that bai, chu de lai trong clipboard (khong luu duoc lich su)");
            return {overlay::STATE_ERROR, "Không dán được — chữ đang nằm trong clipboard"};
        } catch (...) {
            write_history();  // the paste failed before its keys
            if (!**in_history) {
                log.exception(std::current_exception(), "Dan that bai (chu chua luu lich su)");
                return {overlay::STATE_ERROR, "Không dán được, thử lại nhé"};
            }
            log.exception(std::current_exception(), "Dan that bai (chu da luu lich su)");
            return {overlay::STATE_ERROR, "Không dán được, chữ đã lưu ở Lịch sử"};
        }
    }
    if (used != current) {
        return {overlay::STATE_DONE,
                "Đã dán ✓ (đã dùng " +
                    config::label_of(config::PROVIDER_NAMES, used).value_or(used) + ")"};
    }
    return {overlay::STATE_DONE, "Đã dán ✓"};
}

std::optional<std::pair<std::string, bool>> App::_stream_result(realtime::RealtimeSession& session,
                                                                const std::string& key,
                                                                const std::string& mode) {
    const double t0 = now();
    std::string raw;
    try {
        raw = ai::to_nfc(session.finish(cfg.number("stream_finish_timeout_seconds", 4)));
    } catch (const realtime::StreamError& e) {
        log.warning("Streaming hong (%s) -> gui ca doan theo cach cu", e.what());
        return std::nullopt;
    }
    log.info("Streaming: co chu sau %.2fs tu luc bao het", now() - t0);
    if (raw.empty()) {
        log.warning("Streaming tra ve rong -> gui ca doan theo cach cu");
        return std::nullopt;
    }
    if (ai::is_prompt_echo(raw, sent_prompts()) || ai::echoes_own_words(raw, _own_words()))
        return std::make_pair(raw, false);
    keystore::KeySource* source = source_of(config::PROVIDER_OPENAI);
    const ai::Client client =
        ai::make_client(key, cfg.number("api_timeout_seconds", 30),
                        source ? source->base_url() : std::nullopt, services_.transport);
    return composed(ai::finalize_text(client, raw, mode, cfg, _own_words()));
}

std::pair<std::string, bool> App::transcribe(const std::string& provider_id, const std::string& key,
                                             const std::string& wav, const std::string& mode,
                                             std::optional<double> budget) {
    const double timeout = budget && *budget != 0 ? *budget : cfg.number("api_timeout_seconds", 30);
    if (provider_id == config::PROVIDER_GEMINI) {
        const gemini::Client client = gemini::make_client(key, timeout, services_.transport);
        return composed(gemini.transcribe(client, wav, mode, budget, _own_words()));
    }
    keystore::KeySource* source = source_of(provider_id);
    const ai::Client client = ai::make_client(
        key, timeout, source ? source->base_url() : std::nullopt, services_.transport);
    const std::string raw = ai::to_nfc(transcriber.transcribe(client, wav, _own_words()));
    if (raw.empty()) return {"", false};
    return composed(ai::finalize_text(client, raw, mode, cfg, _own_words()));
}

ai::FallbackResult App::transcribe_auto(const std::string& provider_id, DictationKeys& keys,
                                        const std::string& wav, const std::string& mode,
                                        std::string* tried) {
    ai::FallbackOptions options;
    options.total_budget = cfg.number("api_timeout_seconds", 30);
    options.primary_budget = cfg.number("fallback_after_seconds", 12);
    options.clock = [this] { return now(); };
    const ai::Attempt attempt = [this, &wav, &mode, tried](const std::string& p,
                                                           const std::string& k, double budget) {
        if (tried) *tried = p;
        const auto [text, verbatim] = transcribe(p, k, wav, mode, budget);
        return ai::AttemptResult{text, verbatim};
    };
    return ai::run_with_fallback(provider_id, keys.all(), attempt, options);
}

PasteOptions App::paste_options() const {
    // A hand-edited value far out of range still gives a bounded wait (a minute at most).
    auto milliseconds = [this](const char* key, int fallback) {
        return static_cast<int>(std::clamp(cfg.number(key, fallback), -1.0, 60000.0));
    };
    PasteOptions options;
    options.restore_delay_ms = milliseconds("clipboard_restore_delay_ms", 300);
    options.confirm_ms = milliseconds("paste_confirm_ms", config::DEFAULT_PASTE_CONFIRM_MS);
    options.keys_by_image = config::paste_keys(cfg.get("paste_keys"));
    return options;
}

void App::_ensure_paste_target() {
    if (!fg) return;
    try {
        if (fg->foreground_is_shell_or_self()) fg->restore_focus();
    } catch (...) {
        log.exception(std::current_exception(), "Khong tra duoc focus");
    }
}

}  // namespace kalvoora::app
