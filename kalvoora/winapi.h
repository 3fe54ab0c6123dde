// The desktop layer: hotkeys, clipboard paste, focus, window styles, single instance and the
// shell services. Decisions are portable; each Windows facility sits behind a small seam whose
// real implementation is in winapi_win.cpp.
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

namespace kalvoora::winapi {

#ifndef MOD_ALT  // <windows.h>, when included first, has these as macros of the same values
inline constexpr unsigned MOD_ALT = 1;
inline constexpr unsigned MOD_CONTROL = 2;
inline constexpr unsigned MOD_SHIFT = 4;
inline constexpr unsigned MOD_WIN = 8;
inline constexpr unsigned MOD_NOREPEAT = 0x4000;
#endif

// A hotkey text that does not parse; what() is the user-facing reason.
class HotkeyError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// "ctrl+shift+space" -> (modifier bits, virtual-key code). Throws HotkeyError.
std::pair<unsigned, unsigned> parse_hotkey(const std::string& text);
// "ctrl+shift+space" -> "Ctrl+Shift+Space" (not validated).
std::string hotkey_label(const std::string& text);

// ---- hotkey thread ----

inline constexpr int ID_MAIN = 1;
inline constexpr int ID_ESC = 2;
inline constexpr unsigned MSG_HOTKEY = 786;         // WM_HOTKEY
inline constexpr unsigned MSG_QUIT = 18;            // WM_QUIT
inline constexpr unsigned MSG_ESC_ON = 0x8000 + 1;  // WM_APP + 1
inline constexpr unsigned MSG_ESC_OFF = 0x8000 + 2;
inline constexpr unsigned MSG_CHANGE = 0x8000 + 3;
inline constexpr unsigned VK_ESCAPE_CODE = 27;
inline constexpr double RELEASE_POLL_SECONDS = 0.015;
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

struct HotkeySeams {
    HotkeyQueue* queue = nullptr;  // null: the system's
    base::Clock clock;             // monotonic seconds for the watcher and the tracker
    base::Sleep sleep;             // the watcher's poll interval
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
    void watch_release(const std::shared_ptr<Press>& press);
    void post(unsigned message);
    double now() const;

    HotkeyQueue& queue_;
    base::Clock clock_;
    base::Sleep sleep_;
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
};

// ---- end of hotkey thread ----

// ---- clipboard paste ----

// ---- end of clipboard paste ----

// ---- focus and window styles ----

// ---- end of focus and window styles ----

// ---- single instance, mutexes, message box, DPI ----

inline constexpr const char* SINGLE_INSTANCE_NAME = "Local\\Vozari_SingleInstance";
inline constexpr unsigned long ERROR_ACCESS_DENIED_CODE = 5;
inline constexpr unsigned long ERROR_ALREADY_EXISTS_CODE = 183;

// Named mutexes, as the system offers them. A handle is opaque; null means none.
class Mutexes {
  public:
    struct Result {
        void* handle = nullptr;
        unsigned long error = 0;  // the thread's last error right after the call
    };
    virtual ~Mutexes() = default;
    // No security attributes, not initially owned.
    virtual Result CreateMutexW(const std::string& name) = 0;
    // SYNCHRONIZE access, not inheritable.
    virtual Result OpenMutexW(const std::string& name) = 0;
    virtual void CloseHandle(void* handle) = 0;
};
// The system's mutexes (natively: names known to this process only).
Mutexes& system_mutexes();

// True when no other instance holds `name`. The handle stays open until the process ends. A
// name that belongs to an elevated copy (access denied) counts as held.
bool acquire_single_instance(const std::string& name = SINGLE_INSTANCE_NAME,
                             Mutexes& mutexes = system_mutexes());
// True when a mutex of that name exists, also when it cannot be opened for lack of rights.
bool mutex_exists(const std::string& name, Mutexes& mutexes = system_mutexes());
// Keeps a mutex of that name open until the process ends; a failure holds nothing.
void hold_mutex(const std::string& name, Mutexes& mutexes = system_mutexes());
// The handles kept by acquire_single_instance and hold_mutex, oldest first (tests).
std::vector<void*> held_mutex_handles();

// A topmost information box with an OK button; returns when the user closes it.
void message_box(const std::string& text, const std::string& title);

// Per-monitor DPI awareness for the process, before any window exists. A refusal (the
// application manifest has set it already) is ignored.
void set_dpi_aware();

// ---- end of single instance, mutexes, message box, DPI ----

// ---- shell services ----

// The shell services of the tray actions: a file opened with its associated program
// (ShellExecuteW; a failure throws std::system_error with the Windows code), an address in the
// web browser (not checked), and a file in the system's Notepad, not waited for. Windows only.
std::unique_ptr<app::Shell> make_shell();
// Notepad by its full path: in the system folder, else in the Windows folder (UTF-8). A bare
// "notepad.exe" would be looked for beside this program first.
std::string notepad_path();

// ---- end of shell services ----

}  // namespace kalvoora::winapi
