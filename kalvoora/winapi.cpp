#include "kalvoora/winapi.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::winapi {
namespace {

struct Named {
    const char* name;
    unsigned code;
};

const Named MODS[] = {{"ctrl", MOD_CONTROL},
                      {"control", MOD_CONTROL},
                      {"alt", MOD_ALT},
                      {"shift", MOD_SHIFT},
                      {"win", MOD_WIN}};

const Named NAMED_KEYS[] = {{"space", 32},  {"enter", 13},    {"tab", 9},       {"pause", 19},
                            {"insert", 45}, {"delete", 46},   {"home", 36},     {"end", 35},
                            {"pageup", 33}, {"pagedown", 34}, {"up", 38},       {"down", 40},
                            {"left", 37},   {"right", 39},    {"backspace", 8}, {"scrolllock", 145},
                            {"`", 192},     {";", 186},       {"/", 191},       {"\\", 220},
                            {",", 188},     {".", 190},       {"-", 189},       {"=", 187},
                            {"[", 219},     {"]", 221},       {"'", 222}};

std::string remove_spaces(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c != ' ') out += c;
    }
    return out;
}

std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string trim_ws(const std::string& s) {
    const auto ws = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string> split_plus(const std::string& s) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t plus = s.find('+', start);
        pieces.push_back(
            s.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        if (plus == std::string::npos) return pieces;
        start = plus + 1;
    }
}

bool all_digits(const std::string& s, size_t from) {
    if (from >= s.size()) return false;
    for (size_t i = from; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// The code of a main-key piece, or 0.
unsigned main_key_code(const std::string& p) {
    for (const auto& k : NAMED_KEYS) {
        if (p == k.name) return k.code;
    }
    if (p.size() == 1) {
        const char c = p[0];
        if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 'A');
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c);
    }
    if (p.size() > 1 && p[0] == 'f' && all_digits(p, 1)) {
        // Leading zeros are allowed (f01 is F1); long runs of digits are simply out of range.
        const std::string digits = p.substr(1);
        const size_t first = digits.find_first_not_of('0');
        const std::string value = first == std::string::npos ? "0" : digits.substr(first);
        if (value.size() <= 2) {
            const int n = std::stoi(value);
            if (n >= 1 && n <= 24) return static_cast<unsigned>(112 + n - 1);
        }
    }
    return 0;
}

}  // namespace

namespace {
// The reason is shown to the user and logged: the hotkey text in it may come from a hand-edited
// config.json, so bytes that are not UTF-8 become U+FFFD.
[[noreturn]] void refuse(const std::string& reason) {
    throw HotkeyError(base::sanitize_utf8(reason));
}
}  // namespace

std::pair<unsigned, unsigned> parse_hotkey(const std::string& text) {
    unsigned mods = 0;
    unsigned vk = 0;
    bool have_main = false;
    for (const std::string& raw : split_plus(remove_spaces(text))) {
        const std::string p = lower_ascii(trim_ws(raw));
        if (p.empty()) continue;
        bool is_mod = false;
        for (const auto& m : MODS) {
            if (p == m.name) {
                mods |= m.code;
                is_mod = true;
            }
        }
        if (is_mod) continue;
        if (have_main) refuse("phim tat co hon mot phim chinh: " + text);
        vk = main_key_code(p);
        if (vk == 0) refuse("khong hieu phim '" + p + "'");
        have_main = true;
    }
    if (!have_main) refuse("phim tat thieu phim chinh: " + text);
    if (mods == 0) refuse("phim tat phai co Ctrl/Alt/Shift/Win");
    return {mods, vk};
}

std::string hotkey_label(const std::string& text) {
    std::string out;
    bool first = true;
    for (std::string p : split_plus(remove_spaces(text))) {
        p = lower_ascii(p);
        if (!first) out += '+';
        first = false;
        if (p == "ctrl" || p == "control") {
            out += "Ctrl";
        } else if (p.size() > 1 && p[0] == 'f' && all_digits(p, 1)) {
            out += "F" + p.substr(1);
        } else if (!p.empty()) {
            if (p[0] >= 'a' && p[0] <= 'z') p[0] = static_cast<char>(p[0] - 'a' + 'A');
            out += p;
        }
    }
    return out;
}

// ---- hotkey thread ----

namespace {
const logsetup::Logger log{"kalvoora.win"};
}  // namespace

// One accepted press: the watcher measures the key while the press handler still runs, and
// reports the release only once the handler has returned.
struct HotkeyThread::Press {
    std::mutex lock;
    std::condition_variable cv;
    bool handler_done = false;
    bool handler_ok = false;
    std::atomic<bool> finished{false};

    void handler_returned(bool ok) {
        {
            std::lock_guard<std::mutex> g(lock);
            handler_done = true;
            handler_ok = ok;
        }
        cv.notify_all();
    }
    // False when the handler failed (or, bounded by the cap, never returned).
    bool wait_handler() {
        std::unique_lock<std::mutex> g(lock);
        cv.wait_for(g, std::chrono::duration<double>(RELEASE_CAP_SECONDS),
                    [this] { return handler_done; });
        return handler_done && handler_ok;
    }
};

HotkeyThread::HotkeyThread(unsigned mods, unsigned vk, std::function<void()> on_hotkey,
                           std::function<void()> on_esc,
                           std::function<void(double held)> on_release,
                           std::function<bool()> key_is_down, HotkeySeams seams)
    : tracker(seams.clock),
      queue_(seams.queue != nullptr ? *seams.queue : system_hotkey_queue()),
      clock_(std::move(seams.clock)),
      sleep_(std::move(seams.sleep)),
      on_hotkey_(std::move(on_hotkey)),
      on_esc_(std::move(on_esc)),
      on_release_(std::move(on_release)),
      key_is_down_(std::move(key_is_down)),
      mods_(mods),
      vk_(vk) {
    if (!key_is_down_) {
        // Reads vk_ at each call, so it follows a changed hotkey.
        key_is_down_ = [this] {
            return (static_cast<unsigned short>(
                        queue_.GetAsyncKeyState(static_cast<int>(vk_.load()))) &
                    0x8000) != 0;
        };
    }
}

HotkeyThread::~HotkeyThread() {
    ending_ = true;
    if (loop_.joinable()) {
        wait_ready(10.0);
        stop();
        loop_.join();
    }
    std::vector<Watcher> watchers;
    {
        std::lock_guard<std::mutex> g(lock_);
        watchers.swap(watchers_);
    }
    for (auto& w : watchers) w.thread.join();
}

double HotkeyThread::now() const {
    return clock_ ? clock_() : base::monotonic_seconds();
}

void HotkeyThread::start() {
    loop_ = base::start_thread("hotkey", [this] { run(); });
}

bool HotkeyThread::wait_ready(double timeout_seconds) {
    std::unique_lock<std::mutex> g(lock_);
    return ready_cv_.wait_for(g, std::chrono::duration<double>(timeout_seconds),
                              [this] { return ready_; });
}

std::optional<unsigned long> HotkeyThread::error() const {
    std::lock_guard<std::mutex> g(lock_);
    return error_;
}

void HotkeyThread::post(unsigned message) {
    const unsigned long id = thread_id_.load();
    if (id != 0) queue_.PostThreadMessageW(id, message);
}

void HotkeyThread::stop() {
    post(MSG_QUIT);
}
void HotkeyThread::esc_on() {
    post(MSG_ESC_ON);
}
void HotkeyThread::esc_off() {
    post(MSG_ESC_OFF);
}

void HotkeyThread::change(unsigned mods, unsigned vk,
                          std::function<void(bool ok, unsigned long code)> callback) {
    {
        std::lock_guard<std::mutex> g(lock_);
        pending_ = Pending{mods, vk, std::move(callback)};  // only the latest request counts
    }
    post(MSG_CHANGE);
}

void HotkeyThread::run() {
    queue_.PeekMessageW();
    thread_id_ = queue_.GetCurrentThreadId();
    const HotkeyQueue::Registration r = queue_.RegisterHotKey(ID_MAIN, mods_ | MOD_NOREPEAT, vk_);
    {
        std::lock_guard<std::mutex> g(lock_);
        registered_ = r.ok;
        if (!r.ok) error_ = r.error;
        ready_ = true;
    }
    ready_cv_.notify_all();
    HotkeyQueue::Message msg;
    while (queue_.GetMessageW(msg) > 0) {
        try {
            handle(msg);
        } catch (...) {
            log.exception(std::current_exception(), "Loi xu ly phim tat");
        }
    }
    if (esc_registered_) {
        queue_.UnregisterHotKey(ID_ESC);
        esc_registered_ = false;
    }
    if (registered_) {
        queue_.UnregisterHotKey(ID_MAIN);
        registered_ = false;
    }
}

void HotkeyThread::handle(const HotkeyQueue::Message& msg) {
    if (msg.message == MSG_HOTKEY && msg.wparam == ID_MAIN) {
        handle_main_hotkey();
    } else if (msg.message == MSG_HOTKEY && msg.wparam == ID_ESC) {
        if (on_esc_) on_esc_();
    } else if (msg.message == MSG_ESC_ON && !esc_registered_) {
        const HotkeyQueue::Registration r =
            queue_.RegisterHotKey(ID_ESC, MOD_NOREPEAT, VK_ESCAPE_CODE);
        if (r.ok) {
            esc_registered_ = true;
        } else {
            log.warning("Khong dang ky duoc phim Esc (loi %lu)", r.error);
        }
    } else if (msg.message == MSG_ESC_OFF && esc_registered_) {
        queue_.UnregisterHotKey(ID_ESC);
        esc_registered_ = false;
    } else if (msg.message == MSG_CHANGE) {
        std::optional<Pending> request;
        {
            std::lock_guard<std::mutex> g(lock_);
            request.swap(pending_);
        }
        if (request) do_change(std::move(*request));
    }
}

void HotkeyThread::handle_main_hotkey() {
    if (!tracker.press()) return;  // a repeat while held, or a bounce: counted by the tracker
    auto press = std::make_shared<Press>();
    // The key is watched from the accepted press on, in parallel with the handler: opening the
    // microphone can take longer than a tap, which must not read as a hold.
    std::thread watcher = base::start_thread("hotkey-release", [this, press] {
        watch_release(press);
        press->finished = true;
    });
    {
        std::lock_guard<std::mutex> g(lock_);
        // Watchers of earlier presses that have ended are joined here, so none piles up.
        std::erase_if(watchers_, [](Watcher& w) {
            if (!w.press->finished) return false;
            w.thread.join();
            return true;
        });
        watchers_.push_back(Watcher{std::move(watcher), press});
    }
    try {
        if (on_hotkey_) on_hotkey_();
    } catch (...) {
        press->handler_returned(false);
        throw;
    }
    press->handler_returned(true);
}

void HotkeyThread::watch_release(const std::shared_ptr<Press>& press) {
    const double deadline = now() + RELEASE_CAP_SECONDS;
    while (!ending_ && key_is_down_() && now() < deadline) {
        if (sleep_) {
            sleep_(RELEASE_POLL_SECONDS);
        } else {
            base::sleep_seconds(RELEASE_POLL_SECONDS);
        }
    }
    const double up_at = now();
    const bool handler_ok = press->wait_handler();
    // Held time runs to the moment the key was seen up; the debounce window opens now, after
    // the handler, so repeats queued while it ran are still ignored.
    const double held = tracker.release_at(up_at);
    const long long ignored = tracker.ignored();
    if (ignored > 0) {
        log.info("Bo qua %lld tin hieu lap phim khi dang giu", ignored);
        tracker.set_ignored(0);
    }
    if (!handler_ok || !on_release_) return;
    try {
        on_release_(held);
    } catch (...) {
        log.exception(std::current_exception(), "Loi xu ly tha phim");
    }
}

void HotkeyThread::do_change(Pending request) {
    const auto reply = [&request](bool ok, unsigned long code) {
        if (request.callback) request.callback(ok, code);
    };
    const bool was_registered = registered_;
    const unsigned old_mods = mods_, old_vk = vk_;
    if (was_registered && request.mods == old_mods && request.vk == old_vk) {
        reply(true, 0);
        return;
    }
    if (was_registered) queue_.UnregisterHotKey(ID_MAIN);
    const HotkeyQueue::Registration r =
        queue_.RegisterHotKey(ID_MAIN, request.mods | MOD_NOREPEAT, request.vk);
    if (r.ok) {
        mods_ = request.mods;
        vk_ = request.vk;
        {
            std::lock_guard<std::mutex> g(lock_);
            registered_ = true;
            error_.reset();
        }
        reply(true, 0);
        return;
    }
    if (was_registered) {
        registered_ = queue_.RegisterHotKey(ID_MAIN, old_mods | MOD_NOREPEAT, old_vk).ok;
    } else {
        registered_ = false;
    }
    reply(false, r.error);
}

// ---- end of hotkey thread ----

// ---- clipboard paste ----

namespace {

const logsetup::Logger win_log{"kalvoora.win"};

constexpr unsigned CF_UNICODETEXT_ID = 13;
constexpr unsigned GMEM_MOVEABLE_FLAG = 2;
constexpr unsigned GDI_FORMATS[] = {2, 3, 9, 14, 128, 130, 131, 142};
constexpr unsigned GDI_OBJECT_FIRST = 768;
constexpr unsigned GDI_OBJECT_LAST = 1023;
constexpr int CLIPBOARD_TRIES = 20;
constexpr double CLIPBOARD_RETRY_SECONDS = 0.020;
constexpr double KEYSTROKE_DELAY_SECONDS = 0.030;
constexpr double MODIFIER_POLL_SECONDS = 0.020;
constexpr unsigned short VK_SHIFT_KEY = 16;
constexpr unsigned short VK_CONTROL_KEY = 17;
constexpr unsigned short VK_MENU_KEY = 18;
constexpr unsigned short VK_V_KEY = 86;
constexpr unsigned short VK_LWIN_KEY = 91;
constexpr unsigned short VK_RWIN_KEY = 92;
constexpr unsigned short MODIFIER_KEYS[] = {VK_CONTROL_KEY, VK_MENU_KEY, VK_SHIFT_KEY, VK_LWIN_KEY,
                                            VK_RWIN_KEY};
constexpr unsigned long KEYEVENTF_KEYUP_FLAG = 2;
constexpr unsigned MAPVK_VK_TO_VSC_TYPE = 0;

struct Exclusion {
    const char* name;
    std::string_view bytes;
};
using namespace std::string_view_literals;
const Exclusion EXCLUSIONS[] = {
    {"ExcludeClipboardContentFromMonitorProcessing", "\0"sv},
    {"CanIncludeInClipboardHistory", "\0\0\0\0"sv},
    {"CanUploadToCloudClipboard", "\0\0\0\0"sv},
};

// Serialises whole pastes: two overlapping ones would each snapshot the other's text.
std::mutex paste_lock;

// Scoped clipboard access: a hidden owner window of this thread, the clipboard opened with it
// (20 tries, 20 ms apart), closed and destroyed on every way out.
class ClipboardSession {
  public:
    ClipboardSession(Clipboard& clipboard, const base::Sleep& sleep) : clipboard_(clipboard) {
        owner_ = clipboard_.CreateWindowExW("STATIC");
        for (int i = 0; i < CLIPBOARD_TRIES; ++i) {
            if (clipboard_.OpenClipboard(owner_)) return;
            sleep(CLIPBOARD_RETRY_SECONDS);
        }
        if (owner_) clipboard_.DestroyWindow(owner_);
        throw PasteError(std::errc::device_or_resource_busy, "Khong mo duoc clipboard");
    }
    ~ClipboardSession() {
        clipboard_.CloseClipboard();
        if (owner_) clipboard_.DestroyWindow(owner_);
    }
    ClipboardSession(const ClipboardSession&) = delete;
    ClipboardSession& operator=(const ClipboardSession&) = delete;

  private:
    Clipboard& clipboard_;
    void* owner_ = nullptr;
};

// A locked block, unlocked on every way out.
class LockedBlock {
  public:
    LockedBlock(Clipboard& clipboard, void* block)
        : clipboard_(clipboard), block_(block), data_(clipboard.GlobalLock(block)) {}
    ~LockedBlock() {
        if (data_) clipboard_.GlobalUnlock(block_);
    }
    LockedBlock(const LockedBlock&) = delete;
    LockedBlock& operator=(const LockedBlock&) = delete;
    char* data() const { return static_cast<char*>(data_); }

  private:
    Clipboard& clipboard_;
    void* block_;
    void* data_;
};

// A movable block we own until the clipboard takes it.
class OwnedBlock {
  public:
    OwnedBlock(Clipboard& clipboard, std::string_view bytes) : clipboard_(clipboard) {
        block_ = clipboard_.GlobalAlloc(GMEM_MOVEABLE_FLAG, std::max<std::size_t>(1, bytes.size()));
        if (!block_) throw GlobalAllocError();
        bool copied = false;
        {
            LockedBlock locked(clipboard_, block_);
            if (locked.data()) {
                std::copy(bytes.begin(), bytes.end(), locked.data());
                copied = true;
            }
        }
        if (!copied) {
            clipboard_.GlobalFree(block_);
            throw GlobalAllocError();
        }
    }
    ~OwnedBlock() {
        if (block_) clipboard_.GlobalFree(block_);
    }
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;
    void* get() const { return block_; }
    void release() { block_ = nullptr; }

  private:
    Clipboard& clipboard_;
    void* block_ = nullptr;
};

// Puts one format on the open clipboard; a block the clipboard refuses is freed, unreported.
void set_format(Clipboard& clipboard, unsigned format, std::string_view bytes) {
    OwnedBlock block(clipboard, bytes);
    if (clipboard.SetClipboardData(format, block.get())) block.release();
}

// Keeps the pasted text out of the clipboard history and the cloud clipboard; any failure
// leaves the remaining marks out.
void exclude_from_history(Clipboard& clipboard) noexcept {
    try {
        unsigned formats[std::size(EXCLUSIONS)];
        for (std::size_t i = 0; i < std::size(EXCLUSIONS); ++i) {
            formats[i] = clipboard.RegisterClipboardFormatW(EXCLUSIONS[i].name);
        }
        for (std::size_t i = 0; i < std::size(EXCLUSIONS); ++i) {
            set_format(clipboard, formats[i], EXCLUSIONS[i].bytes);
        }
    } catch (...) {
    }
}

bool is_gdi_format(unsigned format) {
    if (format >= GDI_OBJECT_FIRST && format <= GDI_OBJECT_LAST) return true;
    return std::find(std::begin(GDI_FORMATS), std::end(GDI_FORMATS), format) !=
           std::end(GDI_FORMATS);
}

// The whole block behind a format's handle, or nullopt when it cannot be read.
std::optional<std::string> read_format(Clipboard& clipboard, unsigned format) {
    void* handle = clipboard.GetClipboardData(format);
    if (!handle) return std::nullopt;
    const std::size_t size = clipboard.GlobalSize(handle);
    LockedBlock locked(clipboard, handle);
    if (!locked.data()) return std::nullopt;
    return std::string(locked.data(), size);
}

// UTF-16LE bytes of the text followed by one NUL code unit.
std::string unicode_text_bytes(const std::string& text) {
    const std::wstring wide = base::widen(text);
    std::string bytes;
    bytes.reserve(wide.size() * 2 + 2);
    auto put_unit = [&bytes](unsigned unit) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
    };
    for (wchar_t c : wide) {
        const auto cp = static_cast<std::uint32_t>(c);
        if (cp > 0xFFFF) {  // a 32-bit wchar_t: write the surrogate pair
            const std::uint32_t v = cp - 0x10000;
            put_unit(0xD800 + (v >> 10));
            put_unit(0xDC00 + (v & 0x3FF));
        } else {
            put_unit(cp);
        }
    }
    put_unit(0);
    return bytes;
}

// The UTF-16 bytes of a CF_UNICODETEXT block up to its first NUL code unit.
std::string_view text_before_nul(std::string_view block) {
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        if (block[i] == 0 && block[i + 1] == 0) return block.substr(0, i);
    }
    return block.substr(0, block.size() - block.size() % 2);
}

void restore_open_clipboard(Clipboard& clipboard, const ClipboardSnapshot& snapshot) {
    clipboard.EmptyClipboard();
    for (const auto& [format, bytes] : snapshot) {
        try {
            set_format(clipboard, format, bytes);
        } catch (...) {  // this format stays out; the next one goes on
        }
    }
}

KeyInput key_record(Keyboard& keyboard, unsigned short vk, bool release) {
    KeyInput input;
    input.vk = vk;
    input.scan = static_cast<unsigned short>(keyboard.MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_TYPE));
    input.flags = release ? KEYEVENTF_KEYUP_FLAG : 0;
    return input;
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "?";
    }
}

}  // namespace

PasteError::PasteError(std::errc code, const char* text)
    : std::system_error(std::make_error_code(code), text), text_(text) {}

ClipboardSnapshot clipboard_snapshot(Clipboard& clipboard, const base::Sleep& sleep) {
    ClipboardSession session(clipboard, sleep);
    ClipboardSnapshot snapshot;
    for (unsigned format = clipboard.EnumClipboardFormats(0); format != 0;
         format = clipboard.EnumClipboardFormats(format)) {
        if (is_gdi_format(format)) continue;
        if (auto bytes = read_format(clipboard, format)) snapshot.emplace_back(format, *bytes);
    }
    return snapshot;
}

void clipboard_set_text(Clipboard& clipboard, const base::Sleep& sleep, const std::string& text) {
    const std::string bytes = unicode_text_bytes(text);
    ClipboardSession session(clipboard, sleep);
    clipboard.EmptyClipboard();
    set_format(clipboard, CF_UNICODETEXT_ID, bytes);
    exclude_from_history(clipboard);
}

void clipboard_restore(Clipboard& clipboard, const base::Sleep& sleep,
                       const ClipboardSnapshot& snapshot) {
    ClipboardSession session(clipboard, sleep);
    restore_open_clipboard(clipboard, snapshot);
}

bool send_ctrl_v(Keyboard& keyboard) {
    const std::vector<KeyInput> inputs = {
        key_record(keyboard, VK_CONTROL_KEY, false), key_record(keyboard, VK_V_KEY, false),
        key_record(keyboard, VK_V_KEY, true), key_record(keyboard, VK_CONTROL_KEY, true)};
    return keyboard.SendInput(inputs) == inputs.size();
}

bool modifiers_down(Keyboard& keyboard) {
    for (unsigned short vk : MODIFIER_KEYS) {
        if (static_cast<unsigned short>(keyboard.GetAsyncKeyState(vk)) & 0x8000) return true;
    }
    return false;
}

bool wait_modifiers_released(Keyboard& keyboard, const base::Clock& clock, const base::Sleep& sleep,
                             double timeout_seconds) {
    const double deadline = clock() + timeout_seconds;
    while (clock() < deadline) {
        if (!modifiers_down(keyboard)) return true;
        sleep(MODIFIER_POLL_SECONDS);
    }
    return false;
}

void paste_text(PasteSystem& system, const std::string& text, int restore_delay_ms,
                const std::function<void()>& on_pasted) {
    std::lock_guard<std::mutex> one_paste(paste_lock);
    Clipboard& clipboard = system.clipboard;
    if (!wait_modifiers_released(system.keyboard, system.clock, system.sleep)) {
        win_log.warning("Phim Ctrl/Alt/Shift/Win van dang giu, van dan");
    }
    std::optional<ClipboardSnapshot> snapshot;
    try {
        snapshot = clipboard_snapshot(clipboard, system.sleep);
    } catch (...) {
        win_log.warning("Khong chup duoc clipboard cu: %s",
                        failure_text(std::current_exception()).c_str());
    }
    clipboard_set_text(clipboard, system.sleep, text);
    // A copy made after this (by the user or a program) is newer than what we would restore.
    const unsigned long ours = clipboard.GetClipboardSequenceNumber();
    system.sleep(KEYSTROKE_DELAY_SECONDS);

    bool sent = false;
    if (foreground_is_elevated(system.windows)) {
        win_log.warning("Cua so dich chay voi quyen cao hon, khong gui Ctrl+V");
    } else {
        sent = send_ctrl_v(system.keyboard);
    }
    if (on_pasted) {
        try {
            on_pasted();
        } catch (...) {
        }
    }
    system.sleep(std::max(0, restore_delay_ms) / 1000.0);

    if (snapshot) {
        try {
            ClipboardSession session(clipboard, system.sleep);
            const unsigned long now = clipboard.GetClipboardSequenceNumber();
            bool still_ours = ours == 0 || now == 0 || now == ours;
            if (!still_ours) {
                // A clipboard sync tool may put the same text back: that is still ours.
                const auto current = read_format(clipboard, CF_UNICODETEXT_ID);
                const std::string expected = unicode_text_bytes(text);
                still_ours = current && text_before_nul(*current) == text_before_nul(expected);
            }
            if (still_ours) {
                restore_open_clipboard(clipboard, *snapshot);
            } else {
                win_log.info("Clipboard da doi, khong tra lai");
            }
        } catch (...) {
            win_log.warning("Khong tra lai duoc clipboard cu: %s",
                            failure_text(std::current_exception()).c_str());
        }
    }
    if (!sent) throw PasteError(std::errc::permission_denied, "SendInput bi chan");
}

// ---- end of clipboard paste ----

// ---- focus and window styles ----

namespace {

const char* const IGNORED_CLASSES[] = {
    "Progman",
    "WorkerW",
    "Shell_TrayWnd",
    "Shell_SecondaryTrayWnd",
    "NotifyIconOverflowWindow",
    "TopLevelWindowForOverflowXamlIsland",
    "#32768",
    // The desktop window itself. Wine puts it in front when nothing else is (after the tray
    // menu, for one); a paste there reaches nothing, and remembering it would give it the focus.
    "#32769",
    // Wine's own notification area, what the taskbar is on Windows: a click on our icon there
    // puts it in front for a moment.
    "__winex11_standalone_tray",
};

bool is_ignored_class(const std::string& name) {
    for (const char* ignored : IGNORED_CLASSES) {
        if (name == ignored) return true;
    }
    return false;
}

// Whether a window is one the user worked in outside this program and the shell.
bool is_paste_target(Windows& windows, void* window, unsigned long own_pid) {
    if (!window) return false;
    if (windows.GetWindowThreadProcessId(window) == own_pid) return false;
    return !is_ignored_class(windows.GetClassNameW(window));
}

}  // namespace

bool foreground_is_shell_or_self(Windows& windows) {
    return !is_paste_target(windows, windows.GetForegroundWindow(), windows.own_process_id());
}

bool foreground_is_elevated(Windows& windows) {
    void* window = windows.GetForegroundWindow();
    if (!window) return false;
    const unsigned long pid = windows.GetWindowThreadProcessId(window);
    const unsigned long own_pid = windows.own_process_id();
    if (pid == own_pid) return false;
    const auto theirs = windows.process_integrity_level(pid);
    if (!theirs) return true;
    const auto ours = windows.process_integrity_level(own_pid);
    return ours && *theirs > *ours;
}

ForegroundTracker::ForegroundTracker(Windows& windows, TrackerTiming timing)
    : windows_(windows), timing_(std::move(timing)), own_pid_(windows.own_process_id()) {}

ForegroundTracker::~ForegroundTracker() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void ForegroundTracker::start() {
    if (thread_.joinable()) return;
    thread_ = base::start_thread("fg-tracker", [this] {
        auto halted = [this] {
            std::lock_guard<std::mutex> g(halt_lock_);
            return halted_;
        };
        for (;;) {
            bool stop_now = false;
            if (timing_.pause) {
                stop_now = timing_.pause(SAMPLE_SECONDS, halted);
            } else {
                std::unique_lock<std::mutex> g(halt_lock_);
                stop_now = halt_signal_.wait_for(g, std::chrono::duration<double>(SAMPLE_SECONDS),
                                                 [this] { return halted_; });
            }
            if (stop_now) return;
            try {
                sample();
            } catch (...) {  // the next sample comes 0.25 s later
            }
        }
    });
}

void ForegroundTracker::stop() {
    {
        std::lock_guard<std::mutex> g(halt_lock_);
        halted_ = true;
    }
    halt_signal_.notify_all();
}

void ForegroundTracker::sample() {
    void* window = windows_.GetForegroundWindow();
    if (is_paste_target(windows_, window, own_pid_)) last_.store(window);
}

void ForegroundTracker::restore_focus() {
    void* window = last_.load();
    if (!window || !windows_.IsWindow(window) || windows_.GetForegroundWindow() == window) return;
    windows_.SetForegroundWindow(window);
    // The window takes the activation only when its own thread gets to it, which on a loaded
    // machine can be long after; until then keys reach no window at all and the paste is lost.
    // Waiting stops as soon as any window of another program is in front (the user may have
    // clicked one meanwhile) and after a bound, when the move was refused.
    for (int i = 0; i < ACTIVATION_POLLS && foreground_is_shell_or_self(); ++i)
        timing_.sleep(ACTIVATION_POLL_SECONDS);
    timing_.sleep(FOCUS_SETTLE_SECONDS);
}

bool ForegroundTracker::foreground_is_shell_or_self() {
    return !is_paste_target(windows_, windows_.GetForegroundWindow(), own_pid_);
}

// ---- end of focus and window styles ----

// ---- single instance, mutexes, message box, DPI ----

namespace {
// Written on the main thread during start-up only, before any other thread exists; never closed.
std::vector<void*>& held_handles() {
    static std::vector<void*>* handles = new std::vector<void*>;
    return *handles;
}
}  // namespace

bool acquire_single_instance(const std::string& name, Mutexes& mutexes) {
    const Mutexes::Result r = mutexes.CreateMutexW(name);
    if (r.handle != nullptr) held_handles().push_back(r.handle);
    if (r.error == ERROR_ALREADY_EXISTS_CODE) return false;
    // Only an elevated copy's mutex refuses us; any other failure lets the program start.
    return !(r.handle == nullptr && r.error == ERROR_ACCESS_DENIED_CODE);
}

bool mutex_exists(const std::string& name, Mutexes& mutexes) {
    const Mutexes::Result r = mutexes.OpenMutexW(name);
    if (r.handle != nullptr) {
        mutexes.CloseHandle(r.handle);
        return true;
    }
    return r.error == ERROR_ACCESS_DENIED_CODE;
}

void hold_mutex(const std::string& name, Mutexes& mutexes) {
    const Mutexes::Result r = mutexes.CreateMutexW(name);
    if (r.handle != nullptr) held_handles().push_back(r.handle);
}

std::vector<void*> held_mutex_handles() {
    return held_handles();
}

// ---- end of single instance, mutexes, message box, DPI ----

}  // namespace kalvoora::winapi
