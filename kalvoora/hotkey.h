// The global hotkey: its text (parse and label) and the `hotkey` thread that owns the
// registrations, reports presses and releases of the main hotkey and Esc, and carries out
// hotkey changes. The thread's Windows calls sit behind HotkeyQueue (hotkey_win.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kalvoora/app_desktop.h"
#include "kalvoora/base.h"
#include "kalvoora/presslogic.h"

namespace kalvoora::hotkey {

// The modifier bits of RegisterHotKey (windows.h names them MOD_ALT … as macros).
inline constexpr unsigned MODIFIER_ALT = 1;
inline constexpr unsigned MODIFIER_CONTROL = 2;
inline constexpr unsigned MODIFIER_SHIFT = 4;
inline constexpr unsigned MODIFIER_WIN = 8;
inline constexpr unsigned MODIFIER_NOREPEAT = 0x4000;

// A hotkey text that does not parse; what() is the user-facing reason.
class HotkeyError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// "ctrl+shift+space" -> (modifier bits, virtual-key code). Throws HotkeyError.
std::pair<unsigned, unsigned> parse_hotkey(const std::string& text);
// "ctrl+shift+space" -> "Ctrl+Shift+Space" (not validated).
std::string hotkey_label(const std::string& text);
// The modifiers of the hotkey's partial chords: every proper subset of `mods` (none first), so
// that with the hotkey's key they make Space, Shift+Space and Ctrl+Space for Ctrl+Shift+Space.
std::vector<unsigned> partial_modifiers(unsigned mods);

inline constexpr int ID_MAIN = 1;
inline constexpr int ID_ESC = 2;
inline constexpr int ID_PARTIAL_FIRST = 3;          // the held key's partial chords, one id each
inline constexpr unsigned MSG_HOTKEY = 786;         // WM_HOTKEY
inline constexpr unsigned MSG_QUIT = 18;            // WM_QUIT
inline constexpr unsigned MSG_ESC_ON = 0x8000 + 1;  // WM_APP + 1
inline constexpr unsigned MSG_ESC_OFF = 0x8000 + 2;
inline constexpr unsigned MSG_CHANGE = 0x8000 + 3;
inline constexpr unsigned MSG_PARTIALS_OFF = 0x8000 + 4;
inline constexpr unsigned VK_ESCAPE_CODE = 27;
inline constexpr double RELEASE_POLL_SECONDS = 0.002;
inline constexpr double RELEASE_CAP_SECONDS = 600;

// The thread message queue and keyboard calls the hotkey thread makes. Hotkeys are registered
// with no window, so their messages arrive in the queue of the registering thread.
class HotkeyQueue {
  public:
    struct Message {
        unsigned message = 0;
        std::uintptr_t wparam = 0;
    };
    struct Registration {
        bool ok = false;
        unsigned long error = 0;  // the thread's last error, taken at once on failure
    };
    virtual ~HotkeyQueue() = default;
    virtual void PeekMessageW() = 0;  // creates the calling thread's queue
    virtual unsigned long GetCurrentThreadId() = 0;
    virtual Registration RegisterHotKey(int id, unsigned mods, unsigned vk) = 0;
    virtual void UnregisterHotKey(int id) = 0;
    // > 0 for a message, 0 for the quit message, -1 on an error.
    virtual int GetMessageW(Message& out) = 0;
    virtual void PostThreadMessageW(unsigned long thread_id, unsigned message) = 0;
    virtual short GetAsyncKeyState(int vk) = 0;
};
// The system's queue of the calling thread (natively: one that never delivers a hotkey).
HotkeyQueue& system_hotkey_queue();

// While one lives, the system keeps the process's sleeps to about a millisecond: Windows
// otherwise rounds a 2 ms sleep up to its 15.6 ms tick. The release watcher holds one for as long
// as the key is down, and only then.
class FineSleeps {
  public:
    FineSleeps();
    ~FineSleeps();
    FineSleeps(const FineSleeps&) = delete;
    FineSleeps& operator=(const FineSleeps&) = delete;
};

// Starts a named thread as base::start_thread does, which throws std::system_error when the
// system refuses one.
using StartThread = std::function<std::thread(std::string name, std::function<void()> body)>;

struct HotkeySeams {
    HotkeyQueue* queue = nullptr;  // null: the system's
    base::Clock clock;             // monotonic seconds for the watcher and the tracker
    base::Sleep sleep;             // the watcher's poll interval
    StartThread start_thread;      // the watchers' threads; empty: base::start_thread
};

// The `hotkey` thread: owns the registrations, reports real presses of the main hotkey, the
// release of its key (measured by a watcher thread per press) and Esc while it is registered,
// and carries out hotkey changes. Other threads only post it messages.
class HotkeyThread : public app::Hotkeys {
  public:
    HotkeyThread(unsigned mods, unsigned vk, std::function<void()> on_hotkey,
                 std::function<void()> on_esc, std::function<void(double held)> on_release = {},
                 std::function<bool()> key_is_down = {}, HotkeySeams seams = {});
    // Only tests end a HotkeyThread: it stops the loop and waits for its threads.
    ~HotkeyThread() override;
    HotkeyThread(const HotkeyThread&) = delete;
    HotkeyThread& operator=(const HotkeyThread&) = delete;

    void start() override;
    bool wait_ready(double timeout_seconds = 3.0) override;
    bool registered() const override { return registered_.load(); }
    std::optional<unsigned long> error() const override;
    void stop() override;
    void esc_on() override;
    void esc_off() override;
    void change(unsigned mods, unsigned vk,
                std::function<void(bool ok, unsigned long code)> callback) override;

    void handle_main_hotkey();  // hotkey thread
    bool esc_registered() const { return esc_registered_.load(); }
    std::pair<unsigned, unsigned> current() const { return {mods_.load(), vk_.load()}; }
    unsigned long thread_id() const { return thread_id_.load(); }

    presslogic::PressTracker tracker;

  private:
    struct Press;
    struct Pending {
        unsigned mods;
        unsigned vk;
        std::function<void(bool, unsigned long)> callback;
    };
    void run();
    void handle(const HotkeyQueue::Message& msg);
    void do_change(Pending request);
    void hold_partials();
    void release_partials();
    void watch_release(const std::shared_ptr<Press>& press);
    void post(unsigned message);
    double now() const;

    HotkeyQueue& queue_;
    base::Clock clock_;
    base::Sleep sleep_;
    StartThread start_thread_;
    std::function<void()> on_hotkey_;
    std::function<void()> on_esc_;
    std::function<void(double)> on_release_;
    std::function<bool()> key_is_down_;
    std::atomic<unsigned> mods_;
    std::atomic<unsigned> vk_;
    std::atomic<unsigned long> thread_id_{0};
    std::atomic<bool> registered_{false};
    std::atomic<bool> esc_registered_{false};
    std::atomic<bool> ending_{false};  // set only when a test ends the object
    mutable std::mutex lock_;          // error_, pending_, ready_, watchers_
    std::condition_variable ready_cv_;
    bool ready_ = false;
    std::optional<unsigned long> error_;
    std::optional<Pending> pending_;
    std::thread loop_;
    struct Watcher {
        std::thread thread;
        std::shared_ptr<Press> press;
    };
    std::vector<Watcher> watchers_;
    std::vector<int> partials_;  // hotkey thread only: the partial chords registered now
};

}  // namespace kalvoora::hotkey
