#include "kalvoora/app.h"

#include <CLI/CLI.hpp>

#include <sstream>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"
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
}  // namespace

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

namespace {
std::vector<std::pair<std::string, std::unique_ptr<keystore::KeySource>>> make_key_sources(
    const paths::Layout& layout) {
    std::vector<std::pair<std::string, std::unique_ptr<keystore::KeySource>>> sources;
    for (const auto& [id, label] : config::PROVIDER_LABELS) {
        sources.emplace_back(id, make_key_source(layout, id));
    }
    return sources;
}
}  // namespace

App::App(paths::Layout layout_in, std::optional<std::string> test_key_check_in)
    : layout(std::move(layout_in)),
      history_path(layout.history_path()),
      key_sources(make_key_sources(layout)),
      test_key_check(std::move(test_key_check_in)),
      cfg(config::load_config(layout.config_dir())),
      state(IDLE) {
    // Building the overlay creates the GUI's root window: the App is built on the main thread.
    overlay = overlay_parts_for_tests ? std::make_unique<overlay::Overlay>(overlay_parts_for_tests())
                                      : std::make_unique<overlay::Overlay>();
    _apply_default_provider();
    try {
        hotkey = winapi::parse_hotkey(cfg.text("hotkey"));
    } catch (const winapi::HotkeyError& e) {
        log.error("Phim tat trong config.json khong hop le (%s), dung %s", e.what(), DEFAULT_HOTKEY);
        // In memory only: the file keeps the bad value until the settings are next saved.
        cfg.set("hotkey", DEFAULT_HOTKEY);
        hotkey = winapi::parse_hotkey(DEFAULT_HOTKEY);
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

std::vector<std::string> App::saved_providers() const {
    std::vector<std::string> saved;
    for (const auto& [id, source] : key_sources) {
        try {
            std::optional<std::string> key = source->get_key();
            const bool has = key && !key->empty();
            if (key) keystore::wipe(*key);
            if (has) saved.push_back(id);
        } catch (...) {
            // A source that fails while reading counts as having no key.
        }
    }
    return saved;
}

std::optional<std::string> App::get_key(const std::string& provider_id) const {
    keystore::KeySource* source = provider_id.empty() ? &keys() : source_of(provider_id);
    if (source == nullptr) return std::nullopt;
    std::optional<std::string> key = source->get_key();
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
    config::save_config(cfg, layout.config_dir());
}

void App::start(std::optional<double> exit_after) {
    std::optional<std::string> key = get_key();
    const bool has_key = key.has_value();
    if (key) keystore::wipe(*key);
    log.info("Vozari da chay (du lieu: %s, bo nghe: %s, nguon khoa: %s, phim tat: %s, che do: %s, "
             "co khoa: %s)",
             layout.dev_mode ? "canh ma nguon" : "APPDATA", provider().c_str(), keys().kind().c_str(),
             cfg.text("hotkey").c_str(), cfg.text("mode").c_str(), has_key ? "True" : "False");
    if (exit_after && *exit_after != 0) {
        const double seconds = *exit_after;
        // Not waited for: the process ends with the GUI loop whether or not it has fired.
        base::start_thread("exit-after", [this, seconds] {
            base::sleep_seconds(seconds);
            quit();
        }).detach();
    }
    overlay->run();
    log.info("Vozari da thoat");
}

void App::quit() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        state = IDLE;
    }
    overlay->quit();
}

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
    try {
        // Never destroyed: background threads may use it until the process ends.
        App* app = new App(layout, cli.test_key_check);
        app->start(cli.exit_after);
    } catch (...) {
        log.exception(std::current_exception(), "Vozari bi loi khi chay");
        return 1;
    }
    return 0;
}

}  // namespace kalvoora::app
