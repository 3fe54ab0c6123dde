#include "kalvoora/app.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <sstream>

#include "kalvoora/base.h"
#include "kalvoora/legacy.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/presslogic.h"
#include "kalvoora/winapi.h"

namespace kalvoora::app {

const std::vector<std::string> KEY_CHECK_CHOICES = {"ok",      "ok_limited", "invalid",
                                                    "no_quota", "network",    "other"};

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    CLI::App cli{"Vozari: go tieng Viet bang giong noi", "kalvo-ora"};
    cli.allow_extras();
    // The usage goes with every command-line error.
    cli.failure_message(CLI::FailureMessage::help);
    double exit_after = 0;
    std::string test_key_check;
    auto* exit_opt = cli.add_option("--exit-after", exit_after, "(de thu) tu thoat sau N giay");
    exit_opt->type_name("N");
    auto* check_opt = cli.add_option("--test-key-check", test_key_check)
                          ->check(CLI::IsMember(KEY_CHECK_CHOICES))
                          ->group("");  // hidden from the usage
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        cli.parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = cli.exit(e, out, err);
        result.out = out.str();
        result.err = err.str();
        // Help (and version) are successes; every other failure is a malformed command line.
        result.exit_status = code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
        return result;
    }
    if (exit_opt->count() > 0) result.exit_after = exit_after;
    if (check_opt->count() > 0) result.test_key_check = test_key_check;
    return result;
}

}  // namespace kalvoora::app

// ---- the application ----

namespace kalvoora::app {
namespace {

const logsetup::Logger log{"kalvoora"};

// A key no service accepts, for building clients in the test mode (16 characters).
constexpr const char* DUMMY_KEY = "dummy-key-vozari";
// The simulated key of the test mode: the OpenAI secret-key form, 22 characters.
constexpr const char* SIMULATED_KEY = "sk-vozari-test-key1234";

std::vector<std::pair<std::string, std::unique_ptr<keystore::KeySource>>> make_key_sources(
    const paths::Layout& layout, const Services& services) {
    std::vector<std::pair<std::string, std::unique_ptr<keystore::KeySource>>> sources;
    for (const auto& [id, label] : config::PROVIDER_LABELS) {
        sources.emplace_back(id, services.make_key_source ? services.make_key_source(layout, id)
                                                          : make_key_source(layout, id));
    }
    return sources;
}

std::unique_ptr<audio::Recorder> make_recorder(const Services& services) {
    if (services.device) {
        return std::make_unique<audio::Recorder>(
            audio::SAMPLE_RATE, services.device,
            services.clock ? services.clock : base::Clock(base::monotonic_seconds));
    }
    return std::make_unique<audio::Recorder>();
}

// A setting as stored: 300 stays "300", 300.0 stays "300.0".
std::string stored_text(const config::Json& value) {
    return value.is_string() ? value.get<std::string>() : config::serialize(value);
}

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

const std::vector<std::pair<std::string, std::string>> MSG = {
    {"E1", "Chưa có khoá OpenAI"},
    {"E2", "Không tìm thấy micro"},
    {"E3", "Mất kết nối, thử lại nhé"},
    {"E4", "Chưa nghe thấy gì"},
    {"E5", "Tài khoản OpenAI hết tiền"},
    {"E6", "Đã dùng hết lượt miễn phí hôm nay/ phút này, thử lại sau"},
    {"E7", "Google đang quá tải, thử lại sau giây lát"},
};

std::string message_for(const std::string& code) {
    for (const auto& [c, m] : MSG) {
        if (c == code) return m;
    }
    return message_for("E3");
}

std::function<overlay::Overlay::Parts()> App::overlay_parts_for_tests;

std::unique_ptr<keystore::KeySource> make_key_source(const paths::Layout& layout,
                                                     const std::string& provider) {
    if (layout.dev_mode) {
        const auto entry = config::label_of(config::ENV_VARS, provider).value_or("OPENAI_API_KEY");
        return std::make_unique<keystore::EnvFileKey>(paths::SOURCE_DIR(), entry);
    }
    return std::make_unique<keystore::DpapiKeyStore>(layout.key_path_for(provider));
}

std::string default_provider(const config::Settings& cfg, const std::vector<std::string>& saved) {
    const config::Json current_value = cfg.get("provider");
    const std::string current =
        current_value.is_string() ? current_value.get<std::string>() : config::PROVIDER_GEMINI;
    if (cfg.get("provider_explicit") == true) return current;
    for (const auto& p : saved) {
        if (p == config::PROVIDER_OPENAI) return config::PROVIDER_OPENAI;
    }
    return current;
}

App::App(paths::Layout layout_in, std::optional<std::string> test_key_check_in, Desktop desktop,
         Services services)
    : layout(std::move(layout_in)),
      history_path(layout.history_path()),
      key_sources(make_key_sources(layout, services)),
      test_key_check(std::move(test_key_check_in)),
      cfg(config::load_config(layout.config_dir())),
      recorder(make_recorder(services)),
      transcriber(cfg),
      gemini(cfg, services.sleep, services.clock),
      desktop_(std::move(desktop)),
      services_(std::move(services)) {
    icon_image = tray::load_program_icon(paths::resource_dir() / "kalvoora.ico");
    // Building the overlay creates the GUI's root window: the App is built on the main thread.
    audio::Recorder* rec = recorder.get();
    if (overlay_parts_for_tests) {
        overlay = std::make_unique<overlay::Overlay>(overlay_parts_for_tests());
    } else {
        overlay = std::make_unique<overlay::Overlay>(
            overlay::Overlay::Parts{[rec] { return rec->level.load(); },
                                    [rec] { return rec->elapsed(); }, nullptr,
                                    overlay::make_platform_view(), nullptr});
    }
    overlay->on_tick = [this] { _check_max_duration(); };
    if (desktop_.make_tray) {
        TrayCallbacks cb;
        cb.get_mode = [this] { return cfg.text("mode"); };
        cb.set_mode = [this](const std::string& m) { set_mode(m); };
        cb.get_provider = [this] { return provider(); };
        cb.set_provider = [this](const std::string& p) { set_provider(p); };
        cb.get_saved = [this] { return saved_providers(); };
        cb.get_language = [this] { return cfg.text("language"); };
        cb.set_language = [this](const std::string& l) { set_language(l); };
        cb.get_hotkey = [this] { return cfg.text("hotkey"); };
        cb.set_hotkey = [this](const std::string& h) { set_hotkey(h); };
        cb.hotkey_label = [](const std::string& h) { return winapi::hotkey_label(h); };
        cb.get_autostart = [this] { return desktop_.autostart && desktop_.autostart->is_enabled(); };
        cb.toggle_autostart = [this] { toggle_autostart(); };
        cb.on_guide = [this] { open_guide(); };
        cb.on_change_key = [this] { open_key_window_async(); };
        cb.on_repaste = [this] { repaste(); };
        cb.on_history = [this] { open_history(); };
        cb.on_own_words = [this] { open_own_words(); };
        cb.on_quit = [this] { quit(); };
        cb.on_toggle = [this] { toggle_from_tray(); };
        cb.is_recording = [this] { return in_state(RECORDING); };
        tray = desktop_.make_tray(std::move(cb));
    }
    fg = std::move(desktop_.fg);
    _apply_default_provider();
    try {
        hotkey = winapi::parse_hotkey(cfg.text("hotkey"));
    } catch (const winapi::HotkeyError& e) {
        log.error("Phim tat trong config.json khong hop le (%s), dung %s", e.what(), DEFAULT_HOTKEY);
        // In memory only: the file keeps the bad value until the settings are next saved.
        cfg.set("hotkey", DEFAULT_HOTKEY);
        hotkey = winapi::parse_hotkey(DEFAULT_HOTKEY);
    }
    _press_started = false;
    if (desktop_.make_hotkeys) {
        hotkeys = desktop_.make_hotkeys(
            hotkey.first, hotkey.second,
            HotkeyHandlers{[this] { on_hotkey(); }, [this] { on_esc(); },
                           [this](double held) { on_hotkey_release(held); }});
    }
}

double App::now() const { return services_.clock ? services_.clock() : base::monotonic_seconds(); }

void App::sleep(double seconds) const {
    if (services_.sleep) {
        services_.sleep(seconds);
    } else {
        base::sleep_seconds(seconds);
    }
}

std::string App::hotkey_text() const { return winapi::hotkey_label(cfg.text("hotkey")); }

std::string App::provider() const { return cfg.text("provider", config::PROVIDER_GEMINI); }

keystore::KeySource* App::source_of(const std::string& id) const {
    for (const auto& [key, source] : key_sources) {
        if (key == id) return source.get();
    }
    return nullptr;
}

keystore::KeySource& App::keys() const {
    keystore::KeySource* source = source_of(provider());
    // A provider outside the table never survives loading; the first source is the safe answer.
    return source != nullptr ? *source : *key_sources.front().second;
}

// Whether a key source yields a key now, without keeping it or registering it as a secret. A
// source that fails while reading counts as having no key.
bool App::_has_key(const keystore::KeySource* source) const {
    if (source == nullptr) return false;
    try {
        std::optional<std::string> key = source->get_key();
        const bool has = key && !key->empty();
        if (key) keystore::wipe(*key);
        return has;
    } catch (...) {
        return false;
    }
}

std::vector<std::string> App::saved_providers() const {
    std::vector<std::string> saved;
    for (const auto& [id, source] : key_sources) {
        if (_has_key(source.get())) saved.push_back(id);
    }
    return saved;
}

std::optional<std::string> App::get_key(const std::string& provider_id) const {
    keystore::KeySource* source = provider_id.empty() ? &keys() : source_of(provider_id);
    if (source == nullptr) return std::nullopt;
    std::optional<std::string> key;
    try {
        key = source->get_key();
    } catch (...) {
        log.exception(std::current_exception(), "Khong doc duoc khoa %s", provider_id.c_str());
        return std::nullopt;
    }
    if (!key || key->empty()) return std::nullopt;
    logsetup::register_secret(*key);
    return key;
}

void App::_apply_default_provider() {
    const std::string current = provider();
    const std::string wanted = default_provider(cfg, saved_providers());
    if (wanted == current) return;
    log.info("Bo nghe mac dinh: %s -> %s (da co khoa OpenAI)", current.c_str(), wanted.c_str());
    cfg.set("provider", wanted);
    save();
}

App::~App() {
    std::vector<std::thread> ended, running;
    {
        std::lock_guard<std::mutex> g(jobs_lock_);
        ended = _ended_threads();
        running.swap(threads_);
    }
    for (auto& t : ended) t.join();
    // Only when a test did not wait for its jobs: the program never destroys its App.
    for (auto& t : running) t.detach();
}

// Background jobs are counted so that tests can wait for them; the program never does. Their
// threads are joined once the job has ended, not detached: under Wine (winpthreads) a thread
// started while a detached one is still ending now and then never runs at all. A thread that
// cannot be created (the system is out of threads or memory) is logged and shown as E3; no
// exception reaches the hotkey, tray or GUI caller.
bool App::_run_job(const char* name, std::function<void()> body) {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> g(jobs_lock_);
        ++jobs_;
        ended = _ended_threads();
    }
    for (auto& t : ended) t.join();
    try {
        const auto& start = services_.start_thread ? services_.start_thread : base::start_thread;
        std::thread thread = start(name, [this, body = std::move(body)] {
            struct Done {
                App* app;
                ~Done() {
                    std::lock_guard<std::mutex> g(app->jobs_lock_);
                    --app->jobs_;
                    app->ended_.push_back(std::this_thread::get_id());
                    app->jobs_done_.notify_all();
                }
            } done{this};
            body();
        });
        std::lock_guard<std::mutex> g(jobs_lock_);
        threads_.push_back(std::move(thread));
        return true;
    } catch (...) {
        {
            std::lock_guard<std::mutex> g(jobs_lock_);
            --jobs_;
            jobs_done_.notify_all();
        }
        log.exception(std::current_exception(), "Khong tao duoc luong %s", name);
        overlay->post(overlay::STATE_ERROR, message_for("E3"));
        return false;
    }
}

// Under jobs_lock_: takes the threads whose job has ended, to be joined outside the lock.
std::vector<std::thread> App::_ended_threads() {
    std::vector<std::thread> out;
    for (auto it = threads_.begin(); it != threads_.end();) {
        const auto at = std::find(ended_.begin(), ended_.end(), it->get_id());
        if (at == ended_.end()) {
            ++it;
            continue;
        }
        ended_.erase(at);
        out.push_back(std::move(*it));
        it = threads_.erase(it);
    }
    return out;
}

bool App::wait_for_jobs(double timeout_seconds) {
    std::vector<std::thread> ended;
    {
        std::unique_lock<std::mutex> g(jobs_lock_);
        if (!jobs_done_.wait_for(g, std::chrono::duration<double>(timeout_seconds),
                                 [this] { return jobs_ == 0; }))
            return false;
        ended = _ended_threads();
    }
    for (auto& t : ended) t.join();
    return true;
}

// ---- start and shutdown ----

void App::start(std::optional<double> exit_after) {
    if (tray) tray->start();
    if (fg) fg->start();
    if (hotkeys) {
        hotkeys->start();
        hotkeys->wait_ready(3.0);
        if (!hotkeys->registered()) {
            const auto code = hotkeys->error();
            const std::string code_text = code ? std::to_string(*code) : "None";
            log.error("Khong dang ky duoc phim tat '%s' (loi %s) - co the app khac dang dung",
                      cfg.text("hotkey").c_str(), code_text.c_str());
            overlay->post(overlay::STATE_ERROR,
                          "Phím tắt " + hotkey_text() +
                              " đang bị app khác dùng. Đổi ở menu khay → Phím tắt",
                          8.0);
        }
    }
    std::optional<std::string> key = get_key();
    const bool has_key = key.has_value();
    if (key) keystore::wipe(*key);
    log.info("Vozari da chay (du lieu: %s, bo nghe: %s, nguon khoa: %s, phim tat: %s, che do: %s, "
             "co khoa: %s)",
             layout.dev_mode ? "canh ma nguon" : "APPDATA", provider().c_str(), keys().kind().c_str(),
             cfg.text("hotkey").c_str(), cfg.text("mode").c_str(), has_key ? "True" : "False");
    if (test_key_check) {
        overlay->call([this] { _run_test_key_check(); });
    } else if (!has_key) {
        open_key_window_async();
    }
    _run_job("warm-up", [this] { _warm_up(); });
    if (exit_after && *exit_after != 0) {
        const double seconds = *exit_after;
        // The program never waits for it: the process ends with the GUI loop whether or not it
        // has fired. As a job, tests can wait until it has left quit().
        _run_job("exit-after", [this, seconds] {
            sleep(seconds);
            quit();
        });
    }
    overlay->run();
    log.info("Vozari da thoat");
}

void App::_warm_up() {
    const double t0 = base::monotonic_seconds();
    try {
        if (!services_.device) audio::warm_up();  // a device of the caller's own needs none
        // The HTTP session (proxy discovery, TLS set-up) is what the first request would pay.
        const auto transport = services_.transport ? services_.transport : net::default_transport();
        gemini::make_client(DUMMY_KEY, 5, transport);
        ai::make_client(DUMMY_KEY, 5, std::nullopt, transport);
        log.info("Nap san thu vien xong (%.1fs)", base::monotonic_seconds() - t0);
    } catch (...) {
        log.exception(std::current_exception(), "Nap san thu vien loi");
    }
}

void App::quit() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (in_state(RECORDING)) {
            recorder->cancel();
            _close_stream();
        }
        state = IDLE;
    }
    if (hotkeys) hotkeys->stop();
    if (fg) fg->stop();
    if (tray) tray->stop();
    overlay->quit();
}

// ---- the recording state machine ----

void App::on_hotkey() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    _press_started = false;
    if (in_state(IDLE)) {
        _start_recording();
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
    if (!limit.is_number() || recorder->elapsed() < limit.get<double>()) return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!in_state(RECORDING)) return;
    log.info("Tu dung sau %s giay", stored_text(limit).c_str());
    _stop_and_process();
}

void App::_start_recording() {
    std::optional<std::string> key = get_key();
    if (!key) {
        log.info("Chua co khoa -> mo man dan khoa");
        open_key_window_async(provider());
        return;
    }
    keystore::wipe(*key);
    try {
        recorder->start();
    } catch (const audio::MicError& e) {
        log.error("E2: khong mo duoc micro: %s", e.what());
        overlay->post(overlay::STATE_ERROR, message_for("E2"));
        return;
    }
    state = RECORDING;
    own_words = ai::read_own_words(layout.own_words_path());
    _open_stream();
    if (hotkeys) hotkeys->esc_on();
    if (tray) tray->set_recording(true);
    overlay->post(overlay::STATE_LISTENING);
}

void App::_open_stream() {
    _close_stream();
    if (cfg.get("stream_enabled") == false || provider() != config::PROVIDER_OPENAI) return;
    std::optional<std::string> key = get_key(config::PROVIDER_OPENAI);
    const keystore::WipeOnExit wipe_key(key);
    keystore::KeySource* source = source_of(config::PROVIDER_OPENAI);
    if (!key || (source != nullptr && source->base_url())) return;
    try {
        auto session = std::make_shared<realtime::RealtimeSession>(
            *key, cfg.text("openai_stream_model", realtime::DEFAULT_MODEL),
            config::api_language(cfg), services_.connect, 5.0, realtime::IN_RATE,
            realtime::Timing{services_.clock, services_.sleep}, ai::own_words_line(own_words));
        session->start();
        stream = session;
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
    std::shared_ptr<realtime::RealtimeSession> session = std::move(stream);
    stream.reset();
    const audio::AudioStats stats =
        audio::audio_stats(samples, audio::SAMPLE_RATE, cfg.number("silence_threshold", 200));
    log.info("Dung ghi: %.2fs, dinh %lld, RMS %.1f, co tieng %.2fs", stats.seconds, stats.peak,
             stats.rms, stats.voiced);
    if (hotkeys) hotkeys->esc_off();
    if (tray) tray->set_recording(false);
    state = PROCESSING;
    overlay->post(overlay::STATE_PROCESSING, "Đang viết…");
    const std::string mode = cfg.text("mode");
    const bool started = _run_job(
        "process", [this, samples = std::move(samples), mode, session, released_at]() mutable {
            _process(std::move(samples), mode, std::move(session), released_at);
        });
    if (!started) {
        if (session) session->cancel();
        state = IDLE;  // ready for the next dictation
    }
}

void App::_process(audio::Samples samples, std::string mode,
                   std::shared_ptr<realtime::RealtimeSession> session,
                   std::optional<double> released_at) {
    try {
        const auto [shown, message] = process_audio(samples, mode, session, released_at);
        overlay->post(shown, message);
        if (shown == overlay::STATE_DONE && cfg.get("first_success_done") != true) {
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
        overlay->post(overlay::STATE_ERROR, message_for("E3"));
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    state = IDLE;
}

// ---- the processing pipeline ----

std::vector<std::string> App::sent_prompts() const {
    std::vector<std::string> prompts = {cfg.text("transcribe_prompt"), ai::CLEANUP_SYSTEM_PROMPT,
                                        gemini::RAW_INSTRUCTION, gemini::CLEAN_INSTRUCTION,
                                        gemini::USER_TEXT};
    for (const auto& [lang, line] : gemini::LANG_LINES) prompts.push_back(line);
    for (const auto& old : config::OLD_TRANSCRIBE_PROMPTS) prompts.push_back(old);
    // Only the introduction of the own words: with a list of a few words, a dictation that
    // names some of them would read as a near repeat of the whole line. Echoes of the line or
    // the list are caught by echoes_own_words.
    if (!own_words.empty()) prompts.push_back(ai::OWN_WORDS_INTRO);
    return prompts;
}

std::pair<std::string, std::string> App::process_audio(
    const audio::Samples& samples, const std::string& mode,
    std::shared_ptr<realtime::RealtimeSession> session, std::optional<double> released_at) {
    struct CloseSession {
        std::shared_ptr<realtime::RealtimeSession>& s;
        ~CloseSession() {
            // No session stays connected after processing, whatever happened.
            if (s && !s->done()) s->cancel();
        }
    } close{session};
    return _process_audio(samples, mode, session, released_at);
}

std::pair<std::string, std::string> App::_process_audio(
    const audio::Samples& samples, const std::string& mode,
    const std::shared_ptr<realtime::RealtimeSession>& session, std::optional<double> released_at) {
    const std::optional<std::string> problem = audio::check_audio(
        samples, audio::SAMPLE_RATE, cfg.number("min_record_seconds", 0.5),
        cfg.number("silence_threshold", 200), cfg.number("min_speech_seconds", 0.3));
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
    std::optional<std::string> key = get_key(current);
    const keystore::WipeOnExit wipe_key(key);  // whichever way the processing ends
    if (!key) {
        open_key_window_async(current);
        return {overlay::STATE_ERROR, message_for("E1")};
    }
    std::string text;
    bool fell_back = false;
    std::string used;
    bool streamed_text = false;
    {
        std::string wav = audio::to_wav_bytes(samples);
        const double t0 = now();
        try {
            std::optional<std::pair<std::string, bool>> streamed;
            if (session && current == config::PROVIDER_OPENAI) streamed = _stream_result(*session, *key, mode);
            if (streamed) {
                std::tie(text, fell_back) = *streamed;
                used = config::PROVIDER_OPENAI;
                streamed_text = true;
            } else {
                const ai::FallbackResult r = transcribe_auto(current, wav, mode);
                text = r.text, fell_back = r.verbatim, used = r.provider;
            }
            const std::optional<std::string> lang = config::api_language(cfg);
            if (ai::foreign_text(text, lang)) {
                log.warning("Ket qua khong phai ngon ngu '%s' (%s) -> thu lai 1 lan",
                            lang.value_or("None").c_str(), used.c_str());
                const ai::FallbackResult r = transcribe_auto(current, wav, mode);
                text = r.text, fell_back = r.verbatim, used = r.provider;
                streamed_text = false;
                if (ai::foreign_text(text, lang)) {
                    log.warning("E4: van ra chu la sau khi thu lai (khong dan)");
                    return {overlay::STATE_ERROR, message_for("E4")};
                }
            }
            if (ai::is_prompt_echo(text, sent_prompts()) || ai::echoes_own_words(text, own_words)) {
                log.warning("E4: %s tra ve loi dan/cau goi y (khong dan)", used.c_str());
                return {overlay::STATE_ERROR, message_for("E4")};
            }
            const double voiced = audio::voiced_seconds(samples, audio::SAMPLE_RATE,
                                                        cfg.number("silence_threshold", 200));
            if (ai::is_stock_result(text, voiced)) {
                log.warning("E4: cau bia quen thuoc cua mo hinh (khong dan)");
                return {overlay::STATE_ERROR, message_for("E4")};
            }
        } catch (const ai::AIError& e) {
            log.error("%s khi chep (%s): %s", e.code.c_str(), current.c_str(), e.detail.c_str());
            if (e.code == "E1") open_key_window_async(current);
            return {overlay::STATE_ERROR, message_for(e.code)};
        }
        keystore::wipe(*key);  // no longer needed: the paste may take a while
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
        try {
            history::append(history_path, label, text, cfg.number("history_max", 200));
        } catch (...) {
            // The words matter more than the history line: log it and paste anyway.
            log.exception(std::current_exception(), "Khong ghi duoc lich su");
        }
        const std::string via = streamed_text ? ", streaming" : "";
        log.info("Chep xong (%s%s): %d ky tu, che do %s%s, %.1fs", used.c_str(), via.c_str(),
                 code_points(text),
                 mode.c_str(), fell_back ? " (don loi -> nguyen van)" : "", now() - t0);
        _ensure_paste_target();
        try {
            if (!desktop_.paste_text) throw std::runtime_error("this build has no clipboard paste");
            std::function<void()> on_pasted;
            if (released_at) {
                on_pasted = [this, at = *released_at, used, mode, via] {
                    log.info("Tha phim -> dan: %.2f giay (%s, %s%s)", now() - at, used.c_str(),
                             mode.c_str(), via.c_str());
                };
            }
            desktop_.paste_text(text, static_cast<int>(cfg.number("clipboard_restore_delay_ms", 300)),
                                on_pasted);
        } catch (...) {
            log.exception(std::current_exception(), "Dan that bai (chu da luu lich su)");
            return {overlay::STATE_ERROR, "Không dán được, chữ đã lưu ở Lịch sử"};
        }
    }
    if (used != current) {
        return {overlay::STATE_DONE, "Đã dán ✓ (đã dùng " +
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
    if (ai::is_prompt_echo(raw, sent_prompts()) || ai::echoes_own_words(raw, own_words))
        return std::make_pair(raw, false);
    keystore::KeySource* source = source_of(config::PROVIDER_OPENAI);
    const ai::Client client = ai::make_client(key, cfg.number("api_timeout_seconds", 30),
                                              source ? source->base_url() : std::nullopt,
                                              services_.transport);
    return composed(ai::finalize_text(client, raw, mode, cfg, own_words));
}

std::pair<std::string, bool> App::transcribe(const std::string& provider_id, const std::string& key,
                                             const std::string& wav, const std::string& mode,
                                             std::optional<double> budget) {
    const double timeout = budget && *budget != 0 ? *budget : cfg.number("api_timeout_seconds", 30);
    if (provider_id == config::PROVIDER_GEMINI) {
        const gemini::Client client = gemini::make_client(key, timeout, services_.transport);
        return composed(gemini.transcribe(client, wav, mode, budget, own_words));
    }
    keystore::KeySource* source = source_of(provider_id);
    const ai::Client client = ai::make_client(key, timeout, source ? source->base_url() : std::nullopt,
                                              services_.transport);
    const std::string raw = ai::to_nfc(transcriber.transcribe(client, wav, own_words));
    if (raw.empty()) return {"", false};
    return composed(ai::finalize_text(client, raw, mode, cfg, own_words));
}

ai::FallbackResult App::transcribe_auto(const std::string& provider_id, const std::string& wav,
                                        const std::string& mode) {
    ai::ProviderKeys keys_found;
    for (const auto& [id, label] : config::PROVIDER_LABELS) keys_found.emplace_back(id, get_key(id));
    ai::FallbackOptions options;
    options.total_budget = cfg.number("api_timeout_seconds", 30);
    options.primary_budget = cfg.number("fallback_after_seconds", 12);
    options.clock = [this] { return now(); };
    const ai::Attempt attempt = [this, &wav, &mode](const std::string& p, const std::string& k,
                                                    double budget) {
        const auto [text, verbatim] = transcribe(p, k, wav, mode, budget);
        return ai::AttemptResult{text, verbatim};
    };
    struct WipeAll {  // also when every recognizer fails
        ai::ProviderKeys& keys;
        ~WipeAll() {
            for (auto& [id, k] : keys) {
                if (k) keystore::wipe(*k);
            }
        }
    } wipe_keys{keys_found};
    return ai::run_with_fallback(provider_id, keys_found, attempt, options);
}

void App::_ensure_paste_target() {
    if (!fg) return;
    try {
        if (fg->foreground_is_shell_or_self()) fg->restore_focus();
    } catch (...) {
        log.exception(std::current_exception(), "Khong tra duoc focus");
    }
}

// ---- tray and key-window actions ----

void App::open_key_window_async(const std::string& provider_id) {
    overlay->call([this, provider_id] { _open_key_window(nullptr, nullptr, provider_id); });
}

std::shared_ptr<KeyWindow> App::_open_key_window(
    KeyChecker checker, std::function<void(const std::string&, const std::string&)> save_key,
    const std::string& provider_in) {
    const std::string chosen = provider_in.empty() ? provider() : provider_in;
    if (keywin && !keywin->closed()) {
        // One key window at most, and a running check is never disturbed.
        if (keywin->provider() != chosen && !keywin->checking()) keywin->select_provider(chosen);
        keywin->bring_to_front();
        return keywin;
    }
    if (!desktop_.make_key_window) return nullptr;
    log.info("Mo man dan khoa (%s)", chosen.c_str());
    bool can_save = true;
    for (const auto& [id, source] : key_sources) can_save = can_save && source->can_save();
    const bool custom_save = static_cast<bool>(save_key);
    KeyWindowArgs args;
    args.root = overlay->root();
    args.provider = chosen;
    args.save_key = custom_save ? save_key : [this](const std::string& p, const std::string& k) {
        _save_key(p, k);
    };
    args.open_guide = [this] { open_guide(); };
    args.hotkey_label = hotkey_text();
    args.checker = std::move(checker);
    args.can_save = can_save || custom_save;
    args.timeout = cfg.number("api_timeout_seconds", 30);
    if (can_save && !custom_save) args.delete_key = [this](const std::string& p) { _delete_key(p); };
    args.has_key = [this](const std::string& p) { return _has_key(source_of(p)); };
    if (!custom_save) args.on_saved = [this](const std::string& p) { _on_key_saved(p); };
    keywin = desktop_.make_key_window(std::move(args));
    return keywin;
}

void App::_save_key(const std::string& provider_id, const std::string& key) {
    logsetup::register_secret(key);
    keystore::KeySource* source = source_of(provider_id);
    if (source == nullptr) throw std::invalid_argument("unknown provider " + provider_id);
    source->save_key(key);
    log.info("Da luu khoa %s (ma hoa DPAPI)", provider_id.c_str());
    const std::string before = provider();
    std::optional<std::string> current_key = get_key(before);
    const bool current_has_key = current_key.has_value();
    if (current_key) keystore::wipe(*current_key);
    const std::string after = current_has_key ? default_provider(cfg, saved_providers()) : provider_id;
    if (after != before) {
        cfg.set("provider", after);
        save();
        refresh_tray();
    }
}

void App::_delete_key(const std::string& provider_id) {
    keystore::KeySource* source = source_of(provider_id);
    if (source == nullptr) throw std::invalid_argument("unknown provider " + provider_id);
    source->delete_key();
    log.info("Da xoa khoa %s", provider_id.c_str());
}

void App::_on_key_saved(const std::string&) { overlay->post(overlay::STATE_DONE, first_run_hint(), 6.0); }

std::string App::first_run_hint() const {
    return "Giữ " + hotkey_text() + " trong lúc nói, thả ra là xong — hoặc bấm vào icon micro.";
}

void App::set_mode(const std::string& mode) {
    cfg.set("mode", mode);
    save();
    refresh_tray();
    log.info("Doi che do: %s", mode.c_str());
}

void App::set_language(const std::string& language) {
    if (!config::is_valid(config::LANGUAGE_LABELS, language)) return;
    cfg.set("language", language);
    save();
    refresh_tray();
    log.info("Doi ngon ngu: %s", language.c_str());
}

void App::set_provider(const std::string& provider_id) {
    if (!config::is_valid(config::PROVIDER_LABELS, provider_id)) return;
    cfg.set("provider", provider_id);
    cfg.set("provider_explicit", true);
    save();
    refresh_tray();
    log.info("Doi bo nghe: %s", provider_id.c_str());
    std::optional<std::string> key = get_key(provider_id);
    if (!key) {
        open_key_window_async(provider_id);
    } else {
        keystore::wipe(*key);
    }
}

void App::set_hotkey(const std::string& hk) {
    std::pair<unsigned, unsigned> parsed;
    try {
        parsed = winapi::parse_hotkey(hk);
    } catch (const winapi::HotkeyError&) {
        return;
    }
    if (!hotkeys) return;
    const std::string label = winapi::hotkey_label(hk);
    hotkeys->change(parsed.first, parsed.second, [this, hk, label](bool ok, unsigned long code) {
        if (ok) {
            cfg.set("hotkey", hk);
            save();
            log.info("Doi phim tat: %s", hk.c_str());
            overlay->post(overlay::STATE_DONE, "Phím tắt mới: " + label, 2.5);
        } else {
            log.warning("Phim tat %s bi app khac chiem (loi %s), giu phim cu", hk.c_str(),
                        std::to_string(code).c_str());
            overlay->post(overlay::STATE_ERROR, label + " đang bị app khác dùng, giữ phím cũ");
        }
        refresh_tray();
    });
}

void App::toggle_autostart() {
    if (desktop_.autostart) {
        try {
            if (desktop_.autostart->is_enabled()) {
                desktop_.autostart->disable();
                log.info("Tat tu mo khi bat may");
            } else {
                desktop_.autostart->enable(paths::launch_command());
                log.info("Bat tu mo khi bat may");
            }
        } catch (...) {
            log.exception(std::current_exception(), "Khong doi duoc tu mo khi bat may");
        }
    }
    refresh_tray();
}

void App::open_guide() {
    const std::filesystem::path path = paths::guide_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        log.error("Khong thay file huong dan: %s", base::path_text(path).c_str());
        return;
    }
    if (!desktop_.shell) return;
    try {
        desktop_.shell->open_file(base::path_text(path));
    } catch (const std::exception&) {
        // No program associated with .html: the browser opens the file's URI.
        std::string uri = base::path_text(std::filesystem::absolute(path, ec));
        std::replace(uri.begin(), uri.end(), '\\', '/');
        desktop_.shell->open_url("file:///" + (uri.rfind('/', 0) == 0 ? uri.substr(1) : uri));
    }
}

void App::open_history() {
    history::create(history_path);
    if (desktop_.shell) desktop_.shell->start_notepad(base::path_text(history_path));
}

void App::open_own_words() {
    ai::create_own_words_file(layout.own_words_path());
    if (desktop_.shell) desktop_.shell->start_notepad(base::path_text(layout.own_words_path()));
}

void App::repaste() {
    _run_job("repaste", [this] {
        const std::optional<std::string> text = history::last_text(history_path);
        if (!text || text->empty()) {
            overlay->post(overlay::STATE_ERROR, "Chưa có gì để dán lại");
            return;
        }
        sleep(0.2);
        try {
            if (fg) fg->restore_focus();
            if (!desktop_.paste_text) throw std::runtime_error("this build has no clipboard paste");
            desktop_.paste_text(*text, static_cast<int>(cfg.number("clipboard_restore_delay_ms", 300)),
                                nullptr);
            overlay->post(overlay::STATE_DONE, "Đã dán ✓");
        } catch (...) {
            log.exception(std::current_exception(), "Dan lai that bai");
            overlay->post(overlay::STATE_ERROR, "Không dán được, thử lại nhé");
        }
    });
}

void App::_run_test_key_check() {
    const std::string status = test_key_check.value_or(ai::KEY_OTHER);
    try {
        const auto transport = services_.transport ? services_.transport : net::default_transport();
        gemini::make_client(DUMMY_KEY, 5, transport);
        ai::make_client(DUMMY_KEY, 5, std::nullopt, transport);
        log.info("TEST thu vien: tao duoc client Gemini va OpenAI");
    } catch (...) {
        log.exception(std::current_exception(), "TEST thu vien: loi tao client");
    }
    std::shared_ptr<KeyWindow> win = _open_key_window(
        [status](const std::string&, const std::string&) { return status; },
        [](const std::string&, const std::string&) {});
    if (!win) return;
    win->set_entry(SIMULATED_KEY);
    win->check();
    // Look again every 200 ms on the GUI thread until the window has a result or was closed.
    auto poll_ptr = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak_poll = poll_ptr;
    *poll_ptr = [this, win, weak_poll] {
        if (!win->last_status() && !win->closed()) {
            _run_job("test-key-check", [this, weak_poll] {
                base::sleep_seconds(0.2);
                if (auto p = weak_poll.lock()) overlay->call(*p);
            });
            return;
        }
        const std::string shown = win->closed() ? "(da dong)" : win->status_text();
        log.info("TEST man dan khoa: ket qua=%s, thong bao='%s'",
                 win->last_status().value_or("None").c_str(), shown.c_str());
    };
    test_poll_ = poll_ptr;
    (*poll_ptr)();
}

}  // namespace kalvoora::app

namespace kalvoora::app {

int main(const std::vector<std::string>& args) {
    const CommandLine cli = parse_command_line(args);
    if (cli.exit_status) {
        print_to_console(cli.out, cli.err);
        return *cli.exit_status;
    }
    paths::Layout layout;
    try {
        layout = paths::current_layout();
    } catch (const std::exception& e) {
        // No log yet: the data folder is where it would be.
        print_to_console("", std::string("Vozari: ") + e.what() + "\n");
        return 1;
    }
    logsetup::setup_logging(layout.log_path());
    // The single-instance lock, the predecessor's hand-over and DPI awareness come here, in
    // that order, before the App loads the settings.
    if (!winapi::acquire_single_instance()) {
        log.info("Da co mot ban Vozari dang chay -> thoat");
        winapi::message_box(std::string(config::APP_NAME) +
                                " đang chạy rồi.\nXem biểu tượng micro ở góc phải thanh Taskbar.",
                            config::APP_NAME);
        return 0;
    }
    // The predecessor: closed if it runs (an elevated copy, whose mutex cannot be opened,
    // counts as running), then both of its names held so that a copy started later ends
    // itself, and its data moved before the settings are first loaded.
    if (!legacy::clear_legacy_instances(
            [](const std::string& name) { return winapi::mutex_exists(name); })) {
        log.info("Ban cu Kalvo Ora van dang chay (khong tat duoc) -> thoat");
        winapi::message_box(
            "Bản cũ Kalvo Ora vẫn đang chạy.\nBấm chuột phải vào icon micro của "
            "Kalvo Ora → Thoát, rồi mở lại " +
                std::string(config::APP_NAME) + ".",
            config::APP_NAME);
        return 0;
    }
    for (const char* name : legacy::LEGACY_MUTEXES) winapi::hold_mutex(name);
    if (!layout.dev_mode) {
        const std::string moved =
            legacy::migrate_data(legacy::legacy_data_dir(base::get_env("APPDATA")), layout.data_dir,
                                 [](const std::filesystem::path& key_file) {
                                     return keystore::DpapiKeyStore(key_file).get_key();
                                 });
        if (moved != legacy::NONE) log.info("Chuyen du lieu tu Kalvo Ora: %s", moved.c_str());
    }
    // Before the overlay creates the first window.
    winapi::set_dpi_aware();
    try {
        // Never destroyed: background threads may use it until the process ends.
        App* app = new App(layout, cli.test_key_check, make_desktop());
        app->start(cli.exit_after);
        // A streaming session cancelled by quitting may still be leaving its connection: its
        // threads must not run on while the process tears down the log they write to.
        if (!realtime::join_all_sessions(realtime::EXIT_WAIT_SECONDS))
            log.info("Streaming chua dong xong khi thoat");
    } catch (...) {
        log.exception(std::current_exception(), "Vozari bi loi khi chay");
        return 1;
    }
    return 0;
}

}  // namespace kalvoora::app
