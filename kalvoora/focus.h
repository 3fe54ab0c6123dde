// Focus: which foreground window is a paste target, the tracker that remembers the last one
// and gives the focus back before a paste, and the styles of a window that never takes the
// focus (the status pill). The system's windows sit behind the Windows seam (focus_win.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kalvoora/app_desktop.h"
#include "kalvoora/base.h"

namespace kalvoora::focus {

// Top-level windows, as the system offers them. A window is an opaque handle; null means none.
class Windows {
  public:
    virtual ~Windows() = default;
    virtual void* GetForegroundWindow() = 0;
    virtual unsigned long GetWindowThreadProcessId(void* window) = 0;  // the owning process id
    virtual std::string GetClassNameW(void* window) = 0;  // up to 256 units; empty on failure
    [[nodiscard]] virtual bool IsWindow(void* window) = 0;
    [[nodiscard]] virtual bool IsWindowVisible(void* window) = 0;
    // DwmGetWindowAttribute(DWMWA_CLOAKED): whether the window exists but is not drawn (on
    // another virtual desktop, a suspended app, a shell surface kept ready); false when unknown.
    [[nodiscard]] virtual bool is_cloaked(void* window) = 0;
    virtual void SetForegroundWindow(void* window) = 0;
    virtual unsigned long own_process_id() = 0;
    // The integrity level (the RID of the mandatory label) of a process's token, through
    // OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION), OpenProcessToken and
    // GetTokenInformation(TokenIntegrityLevel); nullopt when any of them fails.
    virtual std::optional<unsigned long> process_integrity_level(unsigned long process_id) = 0;
    // The full path of a process's program, through OpenProcess(PROCESS_QUERY_LIMITED_
    // INFORMATION) and QueryFullProcessImageNameW; empty when either fails.
    virtual std::string process_image_path(unsigned long process_id) = 0;
};

// The lower-case file name of the program a window belongs to ("notepad.exe"); empty when it
// cannot be read.
[[nodiscard]] std::string image_name(Windows& windows, void* window);

// The system's notice that a window came to the front: an event hook of the calling thread,
// out of context, whose events that thread receives while it waits in `wait`.
class ForegroundEvents {
  public:
    static constexpr double FOREVER = -1;  // a wait that only a message can end

    virtual ~ForegroundEvents() = default;
    virtual void PeekMessageW() = 0;  // creates the calling thread's message queue
    virtual unsigned long GetCurrentThreadId() = 0;
    // SetWinEventHook(EVENT_SYSTEM_FOREGROUND, ..., WINEVENT_OUTOFCONTEXT) for the calling
    // thread: `on_foreground` gets each window that comes to the front. False when refused.
    [[nodiscard]] virtual bool SetWinEventHook(std::function<void(void* window)> on_foreground) = 0;
    virtual void UnhookWinEvent() = 0;
    // Dispatches the calling thread's messages, the hook's events among them, for `seconds`
    // (FOREVER: until the quit message); false once the quit message came.
    [[nodiscard]] virtual bool wait(double seconds) = 0;
    // PostThreadMessageW(thread_id, WM_QUIT): ends that thread's wait. From any thread.
    virtual void post_quit(unsigned long thread_id) = 0;
};

// True when the foreground window is missing, belongs to this process, is cloaked, or is a shell
// window (desktop, taskbar, notification-area overflow, pop-up menu, Start, Search, task view).
[[nodiscard]] bool foreground_is_shell_or_self(Windows& windows);
// True when the foreground window belongs to a process whose rights are above ours: its token
// cannot be read, or its integrity level is higher. Our input would not reach it.
[[nodiscard]] bool foreground_is_elevated(Windows& windows);

// Remembers the last foreground window of another program that is shown and not a shell
// window, so that the focus can go back to it before a paste. It follows the system's
// foreground events and sleeps in between; until the first event has come (none ever does
// where the system does not send them) it also samples the foreground once a second.
struct TrackerTiming {
    base::Sleep sleep = base::sleep_seconds;  // the waits after moving the focus
};

class ForegroundTracker : public app::ForegroundTracker {
  public:
    // The sample where no foreground event comes (Wine sends none). Each costs a wake-up of an
    // idle program; slower samples lost the window used before when the user came back to it
    // from the tray a moment before dictating.
    static constexpr double FALLBACK_SAMPLE_SECONDS = 0.25;
    static constexpr double FOCUS_SETTLE_SECONDS = 0.15;
    // How long a moved focus may take to arrive: 100 looks, 20 ms apart.
    static constexpr int ACTIVATION_POLLS = 100;
    static constexpr double ACTIVATION_POLL_SECONDS = 0.02;

    ForegroundTracker(Windows& windows, ForegroundEvents& events, TrackerTiming timing = {});
    ~ForegroundTracker() override;  // stops and waits for the thread
    ForegroundTracker(const ForegroundTracker&) = delete;
    ForegroundTracker& operator=(const ForegroundTracker&) = delete;

    void start() override;  // the `fg-tracker` thread; once
    void stop() override;
    void restore_focus() override;
    bool foreground_is_shell_or_self() override;

    void sample();                     // the window in front now
    void on_foreground(void* window);  // a window the system reports in front
    void* last() const { return last_.load(); }

  private:
    void run();
    void observe(void* window);

    Windows& windows_;
    ForegroundEvents& events_;
    TrackerTiming timing_;
    const unsigned long own_pid_;
    std::atomic<void*> last_{nullptr};
    std::atomic<bool> heard_{false};  // a foreground event has come: sampling is not needed
    std::atomic<bool> halted_{false};
    std::atomic<unsigned long> thread_id_{0};  // the tracker thread's, once its queue exists
    std::thread thread_;
};

// Windows build only: the system's windows and foreground events, and a tracker over them.
Windows& system_windows();
ForegroundEvents& system_foreground_events();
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

}  // namespace kalvoora::focus
