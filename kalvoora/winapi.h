// The desktop layer: hotkeys, clipboard paste, focus, window styles, single instance and the
// shell services. Decisions are portable; each Windows facility sits behind a small seam whose
// real implementation is in winapi_win.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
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

// A failure of the paste whose text is the whole message ("Khong mo duoc clipboard",
// "SendInput bi chan").
class PasteError : public std::system_error {
  public:
    PasteError(std::errc code, const char* text);
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// Clipboard memory could not be had; its text is "GlobalAlloc".
class GlobalAllocError : public std::bad_alloc {
  public:
    const char* what() const noexcept override { return "GlobalAlloc"; }
};

// One clipboard format as read: its id and the whole memory block behind its handle.
using ClipboardSnapshot = std::vector<std::pair<unsigned, std::string>>;

// The clipboard, its global memory and the owner window, as the system offers them. Handles are
// opaque; null means none. Text is UTF-8.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // Extended style 0, no title, style 0, position and size 0, no parent, menu, instance or
    // parameter: a hidden top-level window of that class.
    virtual void* CreateWindowExW(const std::string& class_name) = 0;
    virtual void DestroyWindow(void* window) = 0;
    [[nodiscard]] virtual bool OpenClipboard(void* owner) = 0;
    virtual void CloseClipboard() = 0;
    virtual void EmptyClipboard() = 0;
    virtual unsigned EnumClipboardFormats(unsigned previous) = 0;  // 0 at the end or on error
    virtual void* GetClipboardData(unsigned format) = 0;
    virtual void* SetClipboardData(unsigned format, void* block) = 0;  // null: refused
    virtual unsigned RegisterClipboardFormatW(const std::string& name) = 0;
    virtual unsigned long GetClipboardSequenceNumber() = 0;  // 0 when unavailable
    virtual void* GlobalAlloc(unsigned flags, std::size_t bytes) = 0;
    virtual void GlobalFree(void* block) = 0;
    virtual std::size_t GlobalSize(void* block) = 0;
    virtual void* GlobalLock(void* block) = 0;
    virtual void GlobalUnlock(void* block) = 0;
};

// One keyboard event as the system's INPUT record of type INPUT_KEYBOARD holds it.
struct KeyInput {
    unsigned short vk = 0;
    unsigned short scan = 0;
    unsigned long flags = 0;  // 0 press, KEYEVENTF_KEYUP (2) release
    unsigned long time = 0;
    std::uintptr_t extra_info = 0;
};

class Keyboard {
  public:
    virtual ~Keyboard() = default;
    virtual unsigned MapVirtualKeyW(unsigned code, unsigned map_type) = 0;
    // All records in one call, each passed with the size of the system's INPUT; the number of
    // events inserted.
    virtual unsigned SendInput(const std::vector<KeyInput>& inputs) = 0;
    virtual short GetAsyncKeyState(int vk) = 0;
};

class Windows;

// What a paste goes through; the clock is monotonic seconds.
struct PasteSystem {
    Clipboard& clipboard;
    Keyboard& keyboard;
    Windows& windows;
    base::Clock clock = base::monotonic_seconds;
    base::Sleep sleep = base::sleep_seconds;
};

inline constexpr int DEFAULT_RESTORE_DELAY_MS = 300;

// Every copyable format in enumeration order. Throws std::system_error when the clipboard
// cannot be opened.
ClipboardSnapshot clipboard_snapshot(Clipboard& clipboard, const base::Sleep& sleep);
// The text alone (UTF-16, NUL-terminated), marked to stay out of the clipboard history and
// the cloud clipboard. Throws std::system_error (clipboard busy) or std::bad_alloc.
void clipboard_set_text(Clipboard& clipboard, const base::Sleep& sleep, const std::string& text);
// The snapshot back in its order; a format that cannot be put is left out. Throws
// std::system_error only when the clipboard cannot be opened.
void clipboard_restore(Clipboard& clipboard, const base::Sleep& sleep,
                       const ClipboardSnapshot& snapshot);
// Ctrl down, V down, V up, Ctrl up in one call; true when all four were inserted.
[[nodiscard]] bool send_ctrl_v(Keyboard& keyboard);
// Whether Ctrl, Alt, Shift or either Win key is down.
[[nodiscard]] bool modifiers_down(Keyboard& keyboard);
// True when every modifier was up before `timeout_seconds` passed (tested every 20 ms).
[[nodiscard]] bool wait_modifiers_released(Keyboard& keyboard, const base::Clock& clock,
                                           const base::Sleep& sleep, double timeout_seconds = 5.0);

// Pastes `text` into the window with the keyboard focus through the clipboard and puts the
// user's clipboard back `restore_delay_ms` later, unless something newer was copied
// meanwhile. One paste at a time in the process. `on_pasted` runs right after Ctrl+V; what it
// throws is ignored. Throws std::system_error when the keystrokes were refused or not sent (a
// target running with higher rights), or what setting the text threw.
void paste_text(PasteSystem& system, const std::string& text,
                int restore_delay_ms = DEFAULT_RESTORE_DELAY_MS,
                const std::function<void()>& on_pasted = {});

// Windows build only: the system's own clipboard and keyboard, and paste_text over them and
// system_windows().
Clipboard& system_clipboard();
Keyboard& system_keyboard();
void paste_text(const std::string& text, int restore_delay_ms = DEFAULT_RESTORE_DELAY_MS,
                const std::function<void()>& on_pasted = {});

// ---- end of clipboard paste ----

// ---- focus and window styles ----

// Top-level windows, as the system offers them. A window is an opaque handle; null means none.
class Windows {
  public:
    virtual ~Windows() = default;
    virtual void* GetForegroundWindow() = 0;
    virtual unsigned long GetWindowThreadProcessId(void* window) = 0;  // the owning process id
    virtual std::string GetClassNameW(void* window) = 0;  // up to 256 units; empty on failure
    [[nodiscard]] virtual bool IsWindow(void* window) = 0;
    virtual void SetForegroundWindow(void* window) = 0;
    virtual unsigned long own_process_id() = 0;
    // The integrity level (the RID of the mandatory label) of a process's token, through
    // OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION), OpenProcessToken and
    // GetTokenInformation(TokenIntegrityLevel); nullopt when any of them fails.
    virtual std::optional<unsigned long> process_integrity_level(unsigned long process_id) = 0;
};

// True when the foreground window is missing, belongs to this process or is a shell window
// (desktop, taskbar, notification-area overflow, pop-up menu).
[[nodiscard]] bool foreground_is_shell_or_self(Windows& windows);
// True when the foreground window belongs to a process whose rights are above ours: its token
// cannot be read, or its integrity level is higher. Our input would not reach it.
[[nodiscard]] bool foreground_is_elevated(Windows& windows);

// Remembers, four times a second, the last foreground window of another program that is not a
// shell window, so that the focus can go back to it before a paste.
struct TrackerTiming {
    // Waits up to `seconds` or until `halted()` is true; returns whether it was halted. Empty:
    // a real wait on the tracker's halt signal.
    std::function<bool(double seconds, const std::function<bool()>& halted)> pause;
    base::Sleep sleep = base::sleep_seconds;  // the waits after moving the focus
};

class ForegroundTracker : public app::ForegroundTracker {
  public:
    static constexpr double SAMPLE_SECONDS = 0.25;
    static constexpr double FOCUS_SETTLE_SECONDS = 0.15;
    // How long a moved focus may take to arrive: 100 looks, 20 ms apart.
    static constexpr int ACTIVATION_POLLS = 100;
    static constexpr double ACTIVATION_POLL_SECONDS = 0.02;

    explicit ForegroundTracker(Windows& windows, TrackerTiming timing = {});
    ~ForegroundTracker() override;  // stops and waits for the thread
    ForegroundTracker(const ForegroundTracker&) = delete;
    ForegroundTracker& operator=(const ForegroundTracker&) = delete;

    void start() override;  // the `fg-tracker` thread; once
    void stop() override;
    void restore_focus() override;
    bool foreground_is_shell_or_self() override;

    void sample();  // one sample, as the thread takes it every 0.25 s
    void* last() const { return last_.load(); }

  private:
    Windows& windows_;
    TrackerTiming timing_;
    const unsigned long own_pid_;
    std::atomic<void*> last_{nullptr};
    std::mutex halt_lock_;
    std::condition_variable halt_signal_;
    bool halted_ = false;
    std::thread thread_;
};

// Windows build only: the system's windows, and a tracker over them.
Windows& system_windows();
std::unique_ptr<app::ForegroundTracker> make_foreground_tracker();

// The status overlay's window operations (GUI thread; results not checked).
struct WorkArea {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};
// Never takes the focus, stays on top, no taskbar button.
void make_noactivate(void* window);
// Moves, sizes and shows the window on top without activating it.
void show_noactivate(void* window, int x, int y, int width, int height);
void hide(void* window);
// The main screen without the taskbar, in screen pixels; (0, 0, 1920, 1040) when unknown.
WorkArea work_area();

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
