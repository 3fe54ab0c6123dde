/*
 * Turns the controller's callbacks into menu rows, and keeps the state that decides when the icon
 * is added, redrawn or removed. build_menu() takes a snapshot: labels, marks and enabled flags are
 * read during the call, while the setters and commands are stored in the rows to run later.
 * IconPresence guards its two flags with a mutex but calls the notification area only after
 * releasing it, so show() must check again for a stop that came during the add. SelectFilter
 * separately decides which clicks on the icon count.
 */
#include "kalvoora/tray.h"

#include <algorithm>

#include "kalvoora/config.h"

namespace kalvoora::tray {

const std::vector<std::string> HOTKEY_CHOICES = {"ctrl+shift+space", "ctrl+alt+space",
                                                 "ctrl+alt+f9", "alt+shift+space"};

// Walks the provider table rather than `saved`, so the names come out in table order and an id the
// table lacks is left out. If nothing matches, the text is the same as for an empty list.
std::string saved_keys_text(const std::vector<std::string>& saved) {
    std::string entries;
    for (const auto& [id, name] : config::PROVIDER_NAMES) {
        if (std::find(saved.begin(), saved.end(), id) == saved.end()) continue;
        if (!entries.empty()) entries += ", ";
        entries += "✓ " + name;
    }
    return entries.empty() ? "Chưa lưu khoá nào" : "Đã lưu: " + entries;
}

std::string tooltip_text(bool recording) {
    return std::string(config::APP_NAME) + (recording ? " – đang nghe" : "");
}

std::string win32_menu_label(std::string_view label) {
    std::string out;
    for (char c : label) {
        if (c == '&') out += '&';
        out += c;
    }
    return out;
}

namespace {

using Getter = std::function<std::string()>;
using Setter = std::function<void(const std::string&)>;

MenuItem separator() {
    MenuItem m;
    m.kind = MenuItem::Kind::separator;
    return m;
}

MenuItem command(std::string label, std::function<void()> action) {
    MenuItem m;
    m.label = std::move(label);
    m.action = std::move(action);
    return m;
}

// One radio item per choice; `current` is read once, the choice's setter bound per item.
MenuItem radio_submenu(std::string label, const config::LabelTable& choices, const Getter& get,
                       const Setter& set) {
    MenuItem sub;
    sub.kind = MenuItem::Kind::submenu;
    sub.label = std::move(label);
    // Without a getter this stays nullopt, which equals no id, so no row is checked.
    const std::optional<std::string> current = get ? std::optional(get()) : std::nullopt;
    for (const auto& [id, text] : choices) {
        // The action holds its own copies of the setter and the id, because the menu outlives the
        // references passed in here.
        MenuItem m =
            command(text, set ? std::function<void()>([set, id = id] { set(id); }) : nullptr);
        m.mark = MenuItem::Mark::radio;
        m.checked = current == id;
        sub.items.push_back(std::move(m));
    }
    return sub;
}

}  // namespace

Menu build_menu(const app::TrayCallbacks& cb) {
    Menu menu;
    // Calling an empty std::function throws, so each optional callback is tested before its call.
    const bool recording = cb.is_recording && cb.is_recording();
    MenuItem toggle = command(recording ? "Dừng & dán" : "Bắt đầu nói", cb.on_toggle);
    toggle.is_default = true;
    menu.push_back(std::move(toggle));
    menu.push_back(separator());
    menu.push_back(radio_submenu("Chế độ", config::MODE_LABELS, cb.get_mode, cb.set_mode));
    MenuItem providers =
        radio_submenu("Bộ nghe", config::PROVIDER_LABELS, cb.get_provider, cb.set_provider);
    providers.items.push_back(separator());
    MenuItem saved = command(
        saved_keys_text(cb.get_saved ? cb.get_saved() : std::vector<std::string>{}), nullptr);
    saved.enabled = false;
    providers.items.push_back(std::move(saved));
    menu.push_back(std::move(providers));
    menu.push_back(
        radio_submenu("Ngôn ngữ", config::LANGUAGE_LABELS, cb.get_language, cb.set_language));
    // The raw hotkey string stays the id that is compared and handed to the setter; only the
    // visible text goes through hotkey_label.
    config::LabelTable hotkeys;
    for (const auto& h : HOTKEY_CHOICES)
        hotkeys.emplace_back(h, cb.hotkey_label ? cb.hotkey_label(h) : h);
    menu.push_back(radio_submenu("Phím tắt", hotkeys, cb.get_hotkey, cb.set_hotkey));
    MenuItem autostart = command("Tự mở khi bật máy", cb.toggle_autostart);
    autostart.mark = MenuItem::Mark::check;
    autostart.checked = cb.get_autostart && cb.get_autostart();
    menu.push_back(std::move(autostart));
    menu.push_back(separator());
    menu.push_back(command("Dán lại lần trước", cb.on_repaste));
    MenuItem retry = command("Thử lại bản ghi vừa rồi", cb.on_retry);
    retry.enabled = cb.has_kept && cb.has_kept();
    menu.push_back(std::move(retry));
    menu.push_back(command("Lịch sử", cb.on_history));
    menu.push_back(command("Từ riêng…", cb.on_own_words));
    menu.push_back(separator());
    menu.push_back(command("Đổi khoá…", cb.on_change_key));
    menu.push_back(command("Cách dùng", cb.on_guide));
    menu.push_back(command("Thoát", cb.on_quit));
    return menu;
}

// The shell is called outside the lock: while a call waits for the shell, the thread handles the
// messages sent to its windows, a restarted shell's "TaskbarCreated" among them, which comes back
// here; and a stop from another thread must not wait for the shell either. Two adds that meet
// are harmless (the second is a modify), and an add that a stop overtook is undone by it.
bool IconPresence::show() {
    {
        std::lock_guard guard(lock_);
        if (stopped_) return false;
        if (shown_) return true;
    }
    const bool added = area_.add();
    bool undo = false;
    {
        std::lock_guard guard(lock_);
        // A stop() that ran during the add found shown_ still false and skipped its own remove, so
        // the removal falls to this call.
        undo = added && stopped_;
        if (added && !stopped_) shown_ = true;
    }
    if (undo) area_.remove();
    return added && !undo;
}

// Reads only the flags, so it is also true before the first show().
bool IconPresence::needs_retry() {
    std::lock_guard guard(lock_);
    return !shown_ && !stopped_;
}

void IconPresence::update() {
    {
        std::lock_guard guard(lock_);
        if (!shown_) return;
    }
    area_.modify();  // after a stop that came meanwhile: fails on the removed icon
}

void IconPresence::shell_restarted() {
    {
        std::lock_guard guard(lock_);
        // With the flag left set, show() would return early without adding the icon.
        shown_ = false;
    }
    show();
}

void IconPresence::stop() {
    {
        std::lock_guard guard(lock_);
        // Set before the shown_ check, so that a show() still inside its add sees the stop when it
        // locks again.
        stopped_ = true;
        if (!shown_) return;
        shown_ = false;
    }
    area_.remove();
}

// The time is stored even for an ignored select, so a quick series stays one gesture. With a limit
// of 0.5 s, selects at 10.0, 10.3 and 10.6 give true, false, false; one at 11.2 is accepted again.
bool SelectFilter::accept() {
    const double now = clock_();
    const bool same_gesture = last_ && now - *last_ < double_click_seconds_();
    last_ = now;
    return !same_gesture;
}

// The pointer refers into `menu` and is valid only while those rows stay unchanged; null when no
// row is marked.
const MenuItem* default_item(const Menu& menu) {
    for (const auto& m : menu) {
        if (m.is_default) return &m;
    }
    return nullptr;
}

}  // namespace kalvoora::tray
