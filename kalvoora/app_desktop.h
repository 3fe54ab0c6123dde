// What the controller relies on from the desktop and window collaborators (tray, hotkey thread,
// foreground tracker, clipboard paste, key window, autostart, shell services). The controller
// talks to them only through these; a collaborator that is not there is simply not called.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalvoora::app {

// The callbacks the tray is built with; every menu action goes through them.
struct TrayCallbacks {
    std::function<std::string()> get_mode;
    std::function<void(const std::string&)> set_mode;
    std::function<std::string()> get_provider;
    std::function<void(const std::string&)> set_provider;
    std::function<std::vector<std::string>()> get_saved;
    std::function<std::string()> get_language;
    std::function<void(const std::string&)> set_language;
    std::function<std::string()> get_hotkey;
    std::function<void(const std::string&)> set_hotkey;
    std::function<std::string(const std::string&)> hotkey_label;
    std::function<bool()> get_autostart;
    std::function<void()> toggle_autostart;
    std::function<void()> on_guide;
    std::function<void()> on_change_key;
    std::function<void()> on_repaste;
    std::function<void()> on_retry;  // the kept recording of a failed dictation, sent again
    std::function<bool()> has_kept;  // whether one is kept (the retry row is enabled)
    std::function<void()> on_history;
    std::function<void()> on_own_words;
    std::function<void()> on_quit;
    std::function<void()> on_toggle;
    std::function<bool()> is_recording;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;                   // re-reads labels and marks; any thread
    virtual void set_recording(bool recording) = 0;  // never fails
};

// The `hotkey` thread: owns the registrations, reports presses, releases and Esc.
struct HotkeyHandlers {
    std::function<void()> on_hotkey;
    std::function<void()> on_esc;
    std::function<void(double held)> on_release;
};

class Hotkeys {
public:
    virtual ~Hotkeys() = default;
    virtual void start() = 0;
    virtual bool wait_ready(double timeout_seconds = 3.0) = 0;
    virtual bool registered() const = 0;
    virtual std::optional<unsigned long> error() const = 0;
    virtual void stop() = 0;
    virtual void esc_on() = 0;
    virtual void esc_off() = 0;
    // The callback runs later on the hotkey thread with (ok, Windows error code; 0 when ok).
    virtual void change(unsigned mods, unsigned vk,
                        std::function<void(bool ok, unsigned long code)> callback) = 0;
};

class ForegroundTracker {
public:
    virtual ~ForegroundTracker() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void restore_focus() = 0;
    // Whether the foreground window is absent, this program's own, or a shell window.
    virtual bool foreground_is_shell_or_self() = 0;
};

// The user's clipboard as copied ahead of a paste, while the words are being recognized; what it
// holds is the paste's business.
class ClipboardCopy {
  public:
    virtual ~ClipboardCopy() = default;
};
using CopyClipboard = std::function<std::shared_ptr<const ClipboardCopy>()>;

// How one paste is made and checked.
struct PasteOptions {
    int restore_delay_ms = 300;  // after the target's first read of the text
    int confirm_ms = 3000;       // how long the target may take to read it
    // Paste keys by lower-case image name of the target's program ("shift+insert",
    // "ctrl+shift+v"); any other program gets Ctrl+V.
    std::map<std::string, std::string> keys_by_image;
    std::function<void()> on_pasted;  // right after the paste keys were sent (or refused)
    // Asked when the paste fails after its keys (so after `on_pasted`): true leaves the text on
    // the clipboard instead of the user's old clipboard (the words exist nowhere else). Empty:
    // false.
    std::function<bool()> keep_text_on_failure;
    // The user's clipboard copied earlier; the paste copies it again when it changed since (or
    // when there is none).
    std::shared_ptr<const ClipboardCopy> copied;
};

// A paste that failed, asked to keep its text, and left the text on the clipboard; the message
// is the failure's.
class PasteFailedTextKept : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Pastes through the clipboard, confirms that the target read the text, and restores the
// user's clipboard; throws when the paste failed (keys refused, text not read, clipboard busy).
using PasteText = std::function<void(const std::string& text, const PasteOptions& options)>;

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual bool is_enabled() = 0;
    virtual void enable(const std::string& command) = 0;  // throws std::system_error
    virtual void disable() = 0;                           // throws std::system_error
};

class Shell {
public:
    virtual ~Shell() = default;
    virtual void open_file(const std::string& path) = 0;  // with its program; throws on failure
    virtual void open_url(const std::string& url) = 0;    // in the web browser
    virtual void start_notepad(const std::string& path) = 0;  // not waited for
};

// The key window, touched on the GUI thread only.
using KeyChecker = std::function<std::string(const std::string& provider, const std::string& key)>;
struct KeyWindowArgs {
    void* root = nullptr;
    std::string provider;
    std::function<void(const std::string& provider, const std::string& key)> save_key;
    std::function<void()> open_guide;
    std::string hotkey_label;
    KeyChecker checker;  // empty: the recognizers' own key checks
    bool can_save = true;
    double timeout = 30;
    std::function<void(const std::string& provider)> delete_key;  // empty: no delete link
    std::function<bool(const std::string& provider)> has_key;
    std::function<void(const std::string& provider)> on_saved;  // empty: none
    std::string notice;  // shown in the status line when the window opens (empty: none)
};

class KeyWindow {
public:
    virtual ~KeyWindow() = default;
    virtual bool closed() const = 0;
    virtual std::string provider() const = 0;
    virtual bool checking() const = 0;
    virtual void select_provider(const std::string& provider) = 0;
    virtual void bring_to_front() = 0;
    virtual void set_entry(const std::string& text) = 0;
    virtual void check() = 0;  // as the "Kiểm tra & Lưu" button
    virtual std::optional<std::string> last_status() const = 0;
    virtual std::string status_text() const = 0;
    // A problem with the saved key, in the status line (as after a check); ignored while a
    // check runs.
    virtual void show_notice(const std::string& text) = 0;
};
using KeyWindowFactory = std::function<std::shared_ptr<KeyWindow>(KeyWindowArgs args)>;

// Every desktop collaborator; any of them may be absent.
struct Desktop {
    std::function<std::unique_ptr<TrayIcon>(TrayCallbacks)> make_tray;
    std::function<std::unique_ptr<Hotkeys>(unsigned mods, unsigned vk, HotkeyHandlers)> make_hotkeys;
    std::unique_ptr<ForegroundTracker> fg;
    PasteText paste_text;
    CopyClipboard copy_clipboard;  // never throws
    std::unique_ptr<Autostart> autostart;
    std::unique_ptr<Shell> shell;
    KeyWindowFactory make_key_window;
    // The user guide as built into the program (empty: none), for when the assets folder is not
    // beside it.
    std::function<std::string()> builtin_guide;
};

// The desktop collaborators of this platform (none natively).
Desktop make_desktop();

}  // namespace kalvoora::app
