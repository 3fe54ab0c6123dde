// What the tray menu and the key window ask of the App: settings, keys, guide, history, repaste,
// and the key window's test mode.
#include "kalvoora/app.h"

#include <algorithm>

#include "kalvoora/base.h"
#include "kalvoora/history.h"
#include "kalvoora/hotkey.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::app {
namespace {

// Handles user requests from the tray menu and the key window. Setting changes follow one path:
// the value is checked where a check exists, written to `cfg`, saved, and then the tray is
// refreshed so that it re-reads the new value. Key actions go through the provider's key source,
// and the key window calls back into them through the functions it was built with. That window is
// shared in `keywin` and touched on the GUI thread only, so other threads reach it through
// `overlay->call`. Slow work such as pasting or waiting runs in `_run_job`.
const logsetup::Logger log{"kalvoora"};

// The simulated key of the test mode: the OpenAI secret-key form, 22 characters.
constexpr const char* SIMULATED_KEY = "sk-vozari-test-key1234";

}  // namespace

// Safe to use off the GUI thread: the strings are captured by value, so they outlive the caller.
// The two nullptr arguments become empty functions, which select the normal checker and the normal
// saving.
void App::open_key_window_async(const std::string& provider_id, const std::string& notice) {
    overlay->call(
        [this, provider_id, notice] { _open_key_window(nullptr, nullptr, provider_id, notice); });
}

// Returns the window now in use, or null when the desktop has no key window factory. An empty
// `provider_in` means the current provider. When a window is already open it is reused as it
// stands, and the `checker` and `save_key` passed here are dropped.
std::shared_ptr<KeyWindow> App::_open_key_window(
    KeyChecker checker, std::function<void(const std::string&, const std::string&)> save_key,
    const std::string& provider_in, const std::string& notice) {
    const std::string chosen = provider_in.empty() ? provider() : provider_in;
    if (keywin && !keywin->closed()) {
        // One key window at most, and a running check is never disturbed.
        if (!keywin->checking()) {
            if (keywin->provider() != chosen) keywin->select_provider(chosen);
            if (!notice.empty()) keywin->show_notice(notice);
        }
        keywin->bring_to_front();
        return keywin;
    }
    if (!desktop_.make_key_window) return nullptr;
    log.info("Mo man dan khoa (%s)", chosen.c_str());
    bool can_save = true;
    // One source that cannot save is enough to make this false for the whole window, whichever
    // provider is chosen.
    for (const auto& [id, source] : key_sources) can_save = can_save && source->can_save();
    // A caller's own `save_key` turns saving on even when the sources refuse it, and leaves out
    // both the delete link and the after-save hint, since the real key store is not involved.
    const bool custom_save = static_cast<bool>(save_key);
    KeyWindowArgs args;
    args.root = overlay->root();
    args.provider = chosen;
    // The callbacks hold a plain `this`, so the App must outlive the window; `main` never destroys
    // it.
    args.save_key = custom_save ? save_key : [this](const std::string& p, const std::string& k) {
        _save_key(p, k);
    };
    args.open_guide = [this] { open_guide(); };
    args.hotkey_label = hotkey_text();
    args.checker = std::move(checker);
    args.can_save = can_save || custom_save;
    args.timeout = cfg.number("api_timeout_seconds", 30);
    if (can_save && !custom_save)
        args.delete_key = [this](const std::string& p) { _delete_key(p); };
    args.has_key = [this](const std::string& p) { return _has_key(source_of(p)); };
    if (!custom_save) args.on_saved = [this](const std::string& p) { _on_key_saved(p); };
    args.notice = notice;
    keywin = desktop_.make_key_window(std::move(args));
    return keywin;
}

// Stores the key, then decides whether the current provider should change. An exception from the
// lookup or the store leaves the provider setting as it was.
void App::_save_key(const std::string& provider_id, const std::string& key) {
    // Done before the lookup and the save, so the key is registered even if one of them throws.
    logsetup::register_secret(key);
    keystore::KeySource* source = source_of(provider_id);
    if (source == nullptr) throw std::invalid_argument("unknown provider " + provider_id);
    source->save_key(key);
    log.info("Da luu khoa %s (ma hoa DPAPI)", provider_id.c_str());
    _recording_key_changed(provider_id, key);
    const std::string before = provider();
    // Read after the save, so a key just stored for the current provider counts.
    std::optional<std::string> current_key = get_key(before);
    const bool current_has_key = current_key.has_value();
    // Only the key's presence matters here, so the plain copy is wiped once that is noted.
    if (current_key) keystore::wipe(*current_key);
    // If the current provider A has no key and one was saved for B, B becomes current. If A has a
    // key, `default_provider` decides from the settings and the providers with saved keys.
    // `provider_explicit` is not set on this path, unlike in `set_provider`.
    const std::string after =
        current_has_key ? default_provider(cfg, saved_providers()) : provider_id;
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
    // The empty value reports that the provider no longer has a key. The provider setting is not
    // changed in this method, even if the deleted key was the current provider's.
    _recording_key_changed(provider_id, std::nullopt);
}

void App::_on_key_saved(const std::string&) {
    overlay->post(overlay::STATE_DONE, first_run_hint(), 6.0);
}

std::string App::running_hint() const {
    return std::string(config::APP_NAME) + " đang chạy — giữ " + hotkey_text() + " để nói";
}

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
    // An unknown language leaves the settings, the file and the tray untouched.
    if (!config::is_valid(config::LANGUAGE_LABELS, language)) return;
    cfg.set("language", language);
    save();
    refresh_tray();
    log.info("Doi ngon ngu: %s", language.c_str());
}

void App::set_provider(const std::string& provider_id) {
    if (!config::is_valid(config::PROVIDER_LABELS, provider_id)) return;
    cfg.set("provider", provider_id);
    // Marks the provider as picked by the user, as opposed to one that `_save_key` switched to.
    cfg.set("provider_explicit", true);
    save();
    refresh_tray();
    log.info("Doi bo nghe: %s", provider_id.c_str());
    // The choice is already saved at this point, so a provider without a key stays selected while
    // the key window opens for it.
    std::optional<std::string> key = get_key(provider_id);
    if (!key) {
        open_key_window_async(provider_id);
    } else {
        keystore::wipe(*key);
    }
}

// An unreadable hotkey text, or a missing hotkey thread, ends the request with no change and no
// message.
void App::set_hotkey(const std::string& hk) {
    std::pair<unsigned, unsigned> parsed;
    try {
        parsed = hotkey::parse_hotkey(hk);
    } catch (const hotkey::HotkeyError&) {
        return;
    }
    if (!hotkeys) return;
    const std::string label = hotkey::hotkey_label(hk);
    // The result arrives later on the hotkey thread, so the lambda keeps its own copies of the
    // text and the label. The setting is written only on success; a refused combination leaves the
    // old one in `cfg`.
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
        // Needed after a refusal too, so that the tray marks the hotkey that was kept.
        refresh_tray();
    });
}

// The state comes from the autostart collaborator itself, not from a setting, so the toggle
// reverses what is really in force. A failure is only logged, and the refresh then shows the
// actual state.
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

// The guide beside the program, or else the copy built into it. Users copy the program alone to
// the desktop, or start it from inside the zip: the assets folder is then not there.
void App::open_guide() {
    std::filesystem::path path = paths::guide_path();
    std::error_code ec;
    // With the error code form, a failed lookup gives false instead of throwing, and the built-in
    // copy is tried.
    if (!std::filesystem::exists(path, ec)) {
        std::optional<std::filesystem::path> copy = _builtin_guide_copy();
        if (!copy) {
            log.error("Khong thay file huong dan: %s", base::path_text(path).c_str());
            return;
        }
        path = *copy;
        log.info("Mo ban huong dan co san: %s", base::path_text(path).c_str());
    }
    _open_document(path);
}

// The built-in guide as a file a browser can open: in the data folder, or where the system keeps
// temporary files when the data folder refuses it. A copy left by another version is replaced,
// so the guide always matches the program. Nothing when there is no built-in guide or no folder
// takes it.
std::optional<std::filesystem::path> App::_builtin_guide_copy() {
    const std::string guide = desktop_.builtin_guide ? desktop_.builtin_guide() : std::string();
    if (guide.empty()) return std::nullopt;
    std::error_code ec;
    std::vector<std::filesystem::path> folders{layout.data_dir};
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    // Without a temporary folder, the data folder is the only candidate.
    if (!ec) folders.push_back(temp);
    for (const auto& folder : folders) {
        const std::filesystem::path copy = folder / paths::GUIDE_NAME;
        try {
            // Stays empty when no copy exists. The guide is known to be non-empty here, so a
            // missing file counts as different and gets written, while an identical copy is left
            // alone.
            std::string current;
            if (std::filesystem::is_regular_file(copy, ec)) current = base::read_file(copy);
            if (current != guide) {
                base::replace_file_contents(
                    copy, folder / (std::string(paths::GUIDE_NAME) + ".tmp"), guide);
            }
            return copy;
        } catch (...) {
            // A folder that fails is logged and the loop goes on to the next one.
            log.exception(std::current_exception(), "Khong ghi duoc ban huong dan vao %s",
                          base::path_text(folder).c_str());
        }
    }
    return std::nullopt;
}

void App::_open_document(const std::filesystem::path& path) {
    std::error_code ec;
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
    // Comes first so that Notepad is not started on a missing file.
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
        // No history entry and an empty one are treated alike.
        if (!text || text->empty()) {
            overlay->post(overlay::STATE_ERROR, "Chưa có gì để dán lại");
            return;
        }
        sleep(0.2);
        try {
            // Focus must return to the user's window before the paste keys are sent, or they would
            // land elsewhere.
            if (fg) fg->restore_focus();
            // Thrown inside the try so that a missing paste function ends in the same log entry
            // and error message as a failed paste.
            if (!desktop_.paste_text) throw std::runtime_error("this build has no clipboard paste");
            desktop_.paste_text(*text, paste_options());
            // Reached only when `paste_text` returned normally, which means the target was
            // confirmed to have read the text.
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
        // Only tries whether the clients can be built; a failure is logged and the window test
        // still runs.
        _make_clients();
        log.info("TEST thu vien: tao duoc client Gemini va OpenAI");
    } catch (...) {
        log.exception(std::current_exception(), "TEST thu vien: loi tao client");
    }
    // The checker returns the fixed status whatever is entered, and the save function does
    // nothing, so the simulated key is never stored through this window.
    std::shared_ptr<KeyWindow> win =
        _open_key_window([status](const std::string&, const std::string&) { return status; },
                         [](const std::string&, const std::string&) {});
    if (!win) return;
    win->set_entry(SIMULATED_KEY);
    win->check();
    // Look again every 200 ms on the GUI thread until the window has a result or was closed.
    auto poll_ptr = std::make_shared<std::function<void()>>();
    // The function refers to itself weakly, because a strong reference would form a cycle that is
    // never freed.
    std::weak_ptr<std::function<void()>> weak_poll = poll_ptr;
    *poll_ptr = [this, win, weak_poll] {
        if (!win->last_status() && !win->closed()) {
            // The wait runs in a job so the GUI thread stays responsive. If the owner of the
            // function is gone by then, polling stops.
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
    // This is the strong reference that keeps the function alive between rounds, after `poll_ptr`
    // goes out of scope.
    test_poll_ = poll_ptr;
    (*poll_ptr)();
}

}  // namespace kalvoora::app
