// The App itself: building it and its collaborators, the keys, start, quit and the jobs.
#include "kalvoora/app.h"

#include "kalvoora/base.h"
#include "kalvoora/hotkey.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::app {
namespace {

const logsetup::Logger log{"kalvoora"};

// A key no service accepts, for building clients before any key is read (16 characters).
constexpr const char* DUMMY_KEY = "dummy-key-vozari";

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

// The user's message per error code; E1's names the recognizer (KEY_MESSAGES).
const std::vector<std::pair<std::string, std::string>> MSG = {
    {"E2", "Không tìm thấy micro"},
    {"E3", "Mất kết nối, thử lại nhé"},
    {"E4", "Chưa nghe thấy gì"},
    {"E5", "Tài khoản OpenAI hết tiền"},
    {"E6", "Đã dùng hết lượt miễn phí hôm nay/ phút này, thử lại sau"},
    {"E7", "Google đang quá tải, thử lại sau giây lát"},
};

// The key messages of each recognizer: no key saved, a saved key refused by the service.
struct KeyMessages {
    const char* provider;
    const char* missing;
    const char* refused;
};
constexpr KeyMessages KEY_MESSAGES[] = {
    {config::PROVIDER_GEMINI, "Chưa có khoá Gemini", "Khoá Gemini bị từ chối, hãy dán khoá mới"},
    {config::PROVIDER_OPENAI, "Chưa có khoá OpenAI", "Khoá OpenAI bị từ chối, hãy dán khoá mới"},
};

// Those of `provider`; Gemini's (the default recognizer) for anything but OpenAI.
const KeyMessages& key_messages(const std::string& provider) {
    for (const auto& m : KEY_MESSAGES) {
        if (provider == m.provider) return m;
    }
    return KEY_MESSAGES[0];
}

}  // namespace

std::string key_refused_message(const std::string& provider) {
    return key_messages(provider).refused;
}

std::string message_for(const std::string& code, const std::string& provider) {
    if (code == "E1") return key_messages(provider).missing;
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
      kept(services.clock),
      desktop_(std::move(desktop)),
      services_(std::move(services)),
      jobs_(services_.start_thread) {
    // Building the overlay creates the GUI's root window: the App is built on the main thread.
    audio::Recorder* rec = recorder.get();
    if (overlay_parts_for_tests) {
        overlay = std::make_unique<overlay::Overlay>(overlay_parts_for_tests());
    } else {
        overlay = std::make_unique<overlay::Overlay>(overlay::Overlay::Parts{
            [rec] { return rec->level.load(); }, [rec] { return rec->elapsed(); }, nullptr,
            overlay::make_platform_view(), nullptr});
    }
    overlay->on_tick = [this] {
        _check_max_duration();
        if (kept.expire()) refresh_tray();  // the retry row goes grey after its time
    };
    // With no pill shown the GUI thread sleeps: it is woken for these two checks only.
    overlay->next_check = [this]() -> std::optional<double> {
        if (in_state(RECORDING)) return 0.0;  // the length limit, on every tick
        return kept.seconds_left();
    };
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
        cb.hotkey_label = [](const std::string& h) { return hotkey::hotkey_label(h); };
        cb.get_autostart = [this] {
            return desktop_.autostart && desktop_.autostart->is_enabled();
        };
        cb.toggle_autostart = [this] { toggle_autostart(); };
        cb.on_guide = [this] { open_guide(); };
        cb.on_change_key = [this] { open_key_window_async(); };
        cb.on_repaste = [this] { repaste(); };
        cb.on_retry = [this] { retry_kept(); };
        cb.has_kept = [this] { return kept.available(); };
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
        hotkey = hotkey::parse_hotkey(cfg.text("hotkey"));
    } catch (const hotkey::HotkeyError& e) {
        log.error("Phim tat trong config.json khong hop le (%s), dung %s", e.what(),
                  DEFAULT_HOTKEY);
        // In memory only: the file keeps the bad value until the settings are next saved.
        cfg.set("hotkey", DEFAULT_HOTKEY);
        hotkey = hotkey::parse_hotkey(DEFAULT_HOTKEY);
    }
    _press_started = false;
    if (desktop_.make_hotkeys) {
        hotkeys =
            desktop_.make_hotkeys(hotkey.first, hotkey.second,
                                  HotkeyHandlers{[this] { on_hotkey(); }, [this] { on_esc(); },
                                                 [this](double held) { on_hotkey_release(held); }});
    }
}

double App::now() const {
    return services_.clock ? services_.clock() : base::monotonic_seconds();
}

void App::sleep(double seconds) const {
    if (services_.sleep) {
        services_.sleep(seconds);
    } else {
        base::sleep_seconds(seconds);
    }
}

std::string App::hotkey_text() const {
    return hotkey::hotkey_label(cfg.text("hotkey"));
}

std::vector<std::string> App::_own_words() const {
    std::lock_guard<std::mutex> g(own_words_lock_);
    return own_words_;
}

void App::_set_own_words(std::vector<std::string> words) {
    std::lock_guard<std::mutex> g(own_words_lock_);
    own_words_ = std::move(words);
}

std::string App::provider() const {
    return cfg.text("provider", config::PROVIDER_GEMINI);
}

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

App::~App() = default;

// Background jobs are counted so that tests can wait for them; the program never does. A thread
// that cannot be created (the system is out of threads or memory) is logged and shown as E3; no
// exception reaches the hotkey, tray or GUI caller.
bool App::_run_job(const char* name, std::function<void()> body) {
    try {
        jobs_.run(name, std::move(body));
        return true;
    } catch (...) {
        log.exception(std::current_exception(), "Khong tao duoc luong %s", name);
        overlay->post(overlay::STATE_ERROR, message_for("E3"));
        return false;
    }
}

// ---- start and shutdown ----

void App::start(std::optional<double> exit_after, bool at_logon) {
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
            overlay->post(
                overlay::STATE_ERROR,
                "Phím tắt " + hotkey_text() + " đang bị app khác dùng. Đổi ở menu khay → Phím tắt",
                8.0);
        }
    }
    const bool hotkey_works = !hotkeys || hotkeys->registered();
    std::optional<std::string> key = get_key();
    const bool has_key = key.has_value();
    if (key) keystore::wipe(*key);
    log.info("Phien ban %s", config::app_version());
    log.info(
        "Vozari da chay (du lieu: %s, bo nghe: %s, nguon khoa: %s, phim tat: %s, che do: %s, "
        "co khoa: %s)",
        layout.dev_mode ? "canh ma nguon" : "APPDATA", provider().c_str(), keys().kind().c_str(),
        cfg.text("hotkey").c_str(), cfg.text("mode").c_str(), has_key ? "True" : "False");
    if (test_key_check) {
        overlay->call([this] { _run_test_key_check(); });
    } else if (!has_key) {
        open_key_window_async();
    } else if (!at_logon && hotkey_works) {
        // A new icon may sit in the notification area's overflow: without a word the user would
        // not know the program runs, and start it again. The hotkey's error, when it is taken,
        // says enough already; without a key the key window opens.
        overlay->post(overlay::STATE_DONE, running_hint(), RUNNING_HINT_SECONDS);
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
        _make_clients();
        log.info("Nap san thu vien xong (%.1fs)", base::monotonic_seconds() - t0);
    } catch (...) {
        log.exception(std::current_exception(), "Nap san thu vien loi");
    }
}

// Builds a client of each recognizer with a key no service accepts; throws what building threw.
void App::_make_clients() const {
    const auto transport = services_.transport ? services_.transport : net::default_transport();
    gemini::make_client(DUMMY_KEY, 5, transport);
    ai::make_client(DUMMY_KEY, 5, std::nullopt, transport);
}

void App::quit() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (in_state(RECORDING)) {
            recorder->cancel();
            _close_stream();
            recording_keys_.reset();
        }
        state = IDLE;
    }
    kept.drop();
    if (hotkeys) hotkeys->stop();
    if (fg) fg->stop();
    if (tray) tray->stop();
    overlay->quit();
}

}  // namespace kalvoora::app
