// The hotkey text (parse and label) and the `hotkey` thread: its messages, the change protocol
// and the release watcher, over the HotkeyQueue seam.
#include "kalvoora/hotkey.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::hotkey {
namespace {

struct Named {
    const char* name;
    unsigned code;
};

const Named MODS[] = {{"ctrl", MODIFIER_CONTROL},
                      {"control", MODIFIER_CONTROL},
                      {"alt", MODIFIER_ALT},
                      {"shift", MODIFIER_SHIFT},
                      {"win", MODIFIER_WIN}};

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

std::vector<unsigned> partial_modifiers(unsigned mods) {
    mods &= MODIFIER_ALT | MODIFIER_CONTROL | MODIFIER_SHIFT | MODIFIER_WIN;
    std::vector<unsigned> subsets;
    // Every subset is `mods` with some of its bits cleared; counting down through them visits
    // each once. The full set is not a partial chord.
    for (unsigned s = (mods - 1) & mods;; s = (s - 1) & mods) {
        subsets.push_back(s);
        if (s == 0) break;
    }
    std::sort(subsets.begin(), subsets.end());
    if (mods == 0) subsets.clear();
    return subsets;
}

// ---- the hotkey thread ----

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
      start_thread_(seams.start_thread ? std::move(seams.start_thread) : base::start_thread),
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
    const HotkeyQueue::Registration r =
        queue_.RegisterHotKey(ID_MAIN, mods_ | MODIFIER_NOREPEAT, vk_);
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
    release_partials();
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
            queue_.RegisterHotKey(ID_ESC, MODIFIER_NOREPEAT, VK_ESCAPE_CODE);
        if (r.ok) {
            esc_registered_ = true;
        } else {
            log.warning("Khong dang ky duoc phim Esc (loi %lu)", r.error);
        }
    } else if (msg.message == MSG_ESC_OFF && esc_registered_) {
        queue_.UnregisterHotKey(ID_ESC);
        esc_registered_ = false;
    } else if (msg.message == MSG_PARTIALS_OFF) {
        release_partials();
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
    std::thread watcher;
    try {
        watcher = start_thread_("hotkey-release", [this, press] {
            watch_release(press);
            press->finished = true;
        });
    } catch (...) {
        // Nobody would report this press's release, and the tracker would take every later
        // press for a repeat of it: the press ends here, unhandled (the loop logs why).
        tracker.release();
        throw;
    }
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
    hold_partials();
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
    std::optional<FineSleeps> fine;
    if (!sleep_) fine.emplace();
    while (!ending_ && key_is_down_() && now() < deadline) {
        if (sleep_) {
            sleep_(RELEASE_POLL_SECONDS);
        } else {
            base::sleep_seconds(RELEASE_POLL_SECONDS);
        }
    }
    fine.reset();
    const double up_at = now();
    post(MSG_PARTIALS_OFF);  // the key is up: it types nothing any more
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

// While the hotkey is held, its partial chords belong to this thread, as Esc does while
// recording. A hold whose modifiers are let go a moment before the key (people do, and so does
// xdotool) would otherwise have the keyboard's repeat of the still-held key typed into the
// user's document: a space before the dictated text. Registered without MODIFIER_NOREPEAT, so
// that the repeats are taken too; their messages are ignored. A chord another program holds
// (an input method's Ctrl+Space) is left to it.
void HotkeyThread::hold_partials() {
    release_partials();
    const unsigned vk = vk_;
    int id = ID_PARTIAL_FIRST;
    for (const unsigned mods : partial_modifiers(mods_)) {
        if (queue_.RegisterHotKey(id, mods, vk).ok) partials_.push_back(id);
        ++id;
    }
}

void HotkeyThread::release_partials() {
    for (const int id : partials_) queue_.UnregisterHotKey(id);
    partials_.clear();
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
        queue_.RegisterHotKey(ID_MAIN, request.mods | MODIFIER_NOREPEAT, request.vk);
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
        registered_ = queue_.RegisterHotKey(ID_MAIN, old_mods | MODIFIER_NOREPEAT, old_vk).ok;
    } else {
        registered_ = false;
    }
    reply(false, r.error);
}

}  // namespace kalvoora::hotkey
