// The App controller: it owns every collaborator and takes a dictation from the key press to
// the paste. The command line and main are in app_cli.h.
#pragma once

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvoora/ai.h"
#include "kalvoora/app_desktop.h"
#include "kalvoora/app_kept.h"
#include "kalvoora/audio.h"
#include "kalvoora/config.h"
#include "kalvoora/gemini.h"
#include "kalvoora/jobs.h"
#include "kalvoora/keystore.h"
#include "kalvoora/net.h"
#include "kalvoora/overlay.h"
#include "kalvoora/paths.h"
#include "kalvoora/realtime.h"
#include "kalvoora/websocket.h"

namespace kalvoora::app {

inline constexpr const char* DEFAULT_HOTKEY = "ctrl+shift+space";
inline constexpr const char* IDLE = "idle";
inline constexpr const char* RECORDING = "recording";
inline constexpr const char* PROCESSING = "processing";
// How long a start by the user shows that the program runs.
inline constexpr double RUNNING_HINT_SECONDS = 4.0;

// The key source of a recognizer: the .env file of the checkout in developer mode, otherwise
// the protected key file in the data folder.
std::unique_ptr<keystore::KeySource> make_key_source(const paths::Layout& layout,
                                                     const std::string& provider = "openai");
// The recognizer that should be current, given the recognizers with a saved key.
std::string default_provider(const config::Settings& cfg, const std::vector<std::string>& saved);

// The user's message for an error code (E1…E7); that of E3 for an unknown code. E1 names the
// recognizer `provider` whose key is missing (Gemini for anything but "openai").
std::string message_for(const std::string& code, const std::string& provider = "");
// The message when the service of `provider` refused its saved key.
std::string key_refused_message(const std::string& provider);
// Added to an error message while a failed recording is kept for a retry.
inline constexpr const char* RETRY_HINT = " — thử lại ở menu khay";

// What processing one recording ends in: the overlay's state, its text, and the error code
// behind an error (empty when there is none or it is not a recognizer's).
struct Outcome {
    Outcome(std::string state_in, std::string message_in, std::string code_in = "")
        : state(std::move(state_in)), message(std::move(message_in)), code(std::move(code_in)) {}
    std::string state;
    std::string message;
    std::string code;
};

// The keys of one dictation: read from their sources when the recording starts and used by all
// it sends (the streaming session, the recognizer, the fallback to the other one), so that no
// key is decrypted between the key-up and the paste. A key saved or deleted during the
// recording replaces the one read (the key window has it in clear: nothing is decrypted); a
// recognizer that had no key when it was asked is asked again at its use (that reads no
// protected data). Wiped by `wipe` and at the latest when the dictation lets go of it; once
// wiped, it gives no key any more.
class DictationKeys {
  public:
    using Read = std::function<std::optional<std::string>(const std::string& provider)>;
    explicit DictationKeys(Read read);
    ~DictationKeys() { wipe(); }
    DictationKeys(const DictationKeys&) = delete;
    DictationKeys& operator=(const DictationKeys&) = delete;

    // The key of `provider`; none once wiped.
    const std::optional<std::string>& get(const std::string& provider);
    // Every recognizer's key, in menu order (the fallback's order).
    const ai::ProviderKeys& all();
    // The key the key window just saved (none: deleted) replaces the one read.
    void set(const std::string& provider, std::optional<std::string> key);
    void wipe();

  private:
    Read read_;
    ai::ProviderKeys keys_;
    bool wiped_ = false;
};

// What the controller reaches beyond the desktop: the network, the microphone and time.
// Everything left empty is the real thing.
struct Services {
    std::shared_ptr<net::Transport> transport;
    net::WebSocketConnect connect;
    std::shared_ptr<audio::Device> device;
    base::Clock clock;  // the controller's time: recording length, budgets, streaming waits
    // The controller's waits (the hint after the first success, the pause before a repaste, the
    // exit timer), the Gemini recognizer's waits between retries and the streaming session's.
    base::Sleep sleep;
    // Key sources other than the protected files or the .env (tests).
    std::function<std::unique_ptr<keystore::KeySource>(const paths::Layout&, const std::string&)>
        make_key_source;
    // Starts the background jobs' threads; base::start_thread when empty (tests make it fail).
    jobs::StartThread start_thread;
};

// The controller. Built and started on the main thread, which then runs the GUI loop. Its parts
// are defined by concern: app.cpp (building, keys, start and quit, jobs), app_dictation.cpp (the
// recording state machine), app_pipeline.cpp (processing one recording), app_actions.cpp (tray
// and key-window actions).
class App {
  public:
    App(paths::Layout layout, std::optional<std::string> test_key_check = std::nullopt,
        Desktop desktop = {}, Services services = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::string hotkey_text() const;
    std::string provider() const;
    keystore::KeySource& keys() const;
    std::vector<std::string> saved_providers() const;
    // The key of `provider` (the current recognizer when empty), registered as a secret first.
    std::optional<std::string> get_key(const std::string& provider = "") const;

    // `at_logon`: started by the Run key's command, which stays silent; a start by the user
    // shows that the program runs.
    void start(std::optional<double> exit_after = std::nullopt, bool at_logon = false);
    void quit();  // any thread

    // Dictation.
    void on_hotkey();
    void on_hotkey_release(double held);
    void toggle_from_tray();
    void on_esc();
    void _check_max_duration();

    // Tray and key-window actions.
    // `notice`: a problem with the saved key, shown in the window's status line.
    void open_key_window_async(const std::string& provider = "", const std::string& notice = "");
    std::shared_ptr<KeyWindow> _open_key_window(
        KeyChecker checker = nullptr,
        std::function<void(const std::string&, const std::string&)> save_key = nullptr,
        const std::string& provider = "", const std::string& notice = "");
    void _save_key(const std::string& provider, const std::string& key);
    void set_mode(const std::string& mode);
    void set_language(const std::string& language);
    void set_provider(const std::string& provider);
    void set_hotkey(const std::string& hotkey_text);
    void toggle_autostart();
    void open_guide();
    void open_history();
    void open_own_words();  // the user's own words in Notepad, the file made first
    void repaste();
    // The kept recording of a failed dictation through recognition, guards, history and paste
    // again, as a new dictation; nothing while recording or processing or when none is kept.
    void retry_kept();
    void _run_test_key_check();

    // Tests: waits until every background job this App started has ended.
    bool wait_for_jobs(double timeout_seconds) { return jobs_.wait(timeout_seconds); }

    const paths::Layout layout;
    const std::filesystem::path history_path;
    // One key source per recognizer, in menu order (gemini, then openai).
    std::vector<std::pair<std::string, std::unique_ptr<keystore::KeySource>>> key_sources;
    const std::optional<std::string> test_key_check;
    config::Settings cfg;
    // IDLE, RECORDING or PROCESSING. Changed only under `lock`; atomic because the tray's
    // getter and the tick's pre-check read it without the lock.
    std::atomic<const char*> state{IDLE};
    bool in_state(const char* s) const { return std::strcmp(state.load(), s) == 0; }
    std::recursive_mutex lock;
    std::unique_ptr<audio::Recorder> recorder;
    ai::Transcriber transcriber;
    gemini::GeminiTranscriber gemini;
    std::shared_ptr<KeyWindow> keywin;  // GUI thread only
    std::unique_ptr<overlay::Overlay> overlay;
    std::unique_ptr<TrayIcon> tray;
    std::unique_ptr<ForegroundTracker> fg;
    std::shared_ptr<realtime::RealtimeSession> stream;  // guarded by `lock`
    bool _press_started = false;                        // guarded by `lock`
    std::shared_ptr<DictationKeys> recording_keys_;     // the recording's; guarded by `lock`
    // The user's own words, read from their file as a recording starts. A dictation still being
    // processed (after a quit, say) may read them while the next recording starts: every read
    // and write is a whole copy under their own lock.
    std::vector<std::string> _own_words() const;
    void _set_own_words(std::vector<std::string> words);
    mutable std::mutex own_words_lock_;
    std::vector<std::string> own_words_;
    // The recording of the last dictation the service failed, for "Thử lại bản ghi vừa rồi".
    KeptRecording kept;
    std::unique_ptr<Hotkeys> hotkeys;
    // The parsed main hotkey (modifier bits, virtual-key code).
    std::pair<unsigned, unsigned> hotkey;

    // For tests: the overlay's parts (event loop, view, clock) instead of the platform's.
    static std::function<overlay::Overlay::Parts()> overlay_parts_for_tests;

  private:
    // app.cpp
    keystore::KeySource* source_of(const std::string& provider) const;
    bool _has_key(const keystore::KeySource* source) const;
    void _apply_default_provider();
    void _warm_up();
    void _make_clients() const;
    bool _run_job(const char* name, std::function<void()> body);  // false: no thread started
    double now() const;
    void sleep(double seconds) const;
    void save() { config::save_config(cfg, layout.config_dir()); }
    void refresh_tray() {
        if (tray) tray->refresh();
    }

    // app_dictation.cpp
    void _start_recording();
    void _open_stream();
    std::shared_ptr<realtime::RealtimeSession> _close_stream();
    void _stop_and_process();
    // What goes with a recording to its `process` thread besides the samples and the mode.
    struct Handed {
        std::shared_ptr<realtime::RealtimeSession> stream;
        std::shared_ptr<DictationKeys> keys;
        std::optional<double> released_at;
        std::optional<double> voiced;  // seconds of speech, when already counted
    };
    bool _hand_over(audio::Samples samples, const std::string& mode, Handed handed);
    void _process(audio::Samples samples, std::string mode, Handed handed);
    std::shared_ptr<DictationKeys> _new_keys();
    // A key saved or deleted: the recording's keys follow (under `lock`).
    void _recording_key_changed(const std::string& provider, std::optional<std::string> key);

    // app_pipeline.cpp
    Outcome process_audio(const audio::Samples& samples, const std::string& mode, Handed handed);
    Outcome _process_audio(const audio::Samples& samples, const std::string& mode,
                           const Handed& handed);
    std::optional<std::pair<std::string, bool>> _stream_result(realtime::RealtimeSession& stream,
                                                               const std::string& key,
                                                               const std::string& mode);
    std::pair<std::string, bool> transcribe(const std::string& provider, const std::string& key,
                                            const std::string& wav, const std::string& mode,
                                            std::optional<double> budget);
    // `tried`: the recognizer of the last attempt made, when one was.
    ai::FallbackResult transcribe_auto(const std::string& provider, DictationKeys& keys,
                                       const std::string& wav, const std::string& mode,
                                       std::string* tried = nullptr);
    std::vector<std::string> sent_prompts() const;
    void _ensure_paste_target();
    // The paste's settings as they stand now: restore delay, how long the target may take to
    // read, the paste keys by program.
    PasteOptions paste_options() const;

    // app_actions.cpp
    void _delete_key(const std::string& provider);
    void _on_key_saved(const std::string& provider);
    std::optional<std::filesystem::path> _builtin_guide_copy();
    void _open_document(const std::filesystem::path& path);
    std::string first_run_hint() const;
    std::string running_hint() const;

    std::shared_ptr<std::function<void()>> test_poll_;  // the test mode's poll, kept alive
    Desktop desktop_;
    Services services_;
    // Last, so that it goes first: the jobs' threads are dealt with before anything they use.
    jobs::Runner jobs_;
};

}  // namespace kalvoora::app
