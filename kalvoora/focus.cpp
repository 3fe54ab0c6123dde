// Which foreground window is a paste target, and the tracker that remembers it and gives the
// focus back, over the Windows seam.
#include "kalvoora/focus.h"

namespace kalvoora::focus {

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

ForegroundTracker::ForegroundTracker(Windows& windows, ForegroundEvents& events,
                                     TrackerTiming timing)
    : windows_(windows),
      events_(events),
      timing_(std::move(timing)),
      own_pid_(windows.own_process_id()) {}

ForegroundTracker::~ForegroundTracker() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void ForegroundTracker::start() {
    if (thread_.joinable()) return;
    thread_ = base::start_thread("fg-tracker", [this] { run(); });
}

// The thread sleeps in its message loop and wakes for the system's foreground events only. The
// window already in front raises none, so it is sampled once at the start. Where no event ever
// comes (the system refused the hook, or does not send the event: Wine 8 does not), the thread
// also samples once a second, until an event shows that the hook works.
void ForegroundTracker::run() {
    events_.PeekMessageW();
    thread_id_ = events_.GetCurrentThreadId();
    if (halted_) return;  // stop() came before the thread could be told
    const bool hooked = events_.SetWinEventHook([this](void* window) { on_foreground(window); });
    const auto sampling = [&] { return !hooked || !heard_; };
    const auto take_sample = [this] {
        try {
            sample();
        } catch (...) {  // the next sample or event decides
        }
    };
    take_sample();
    while (events_.wait(sampling() ? FALLBACK_SAMPLE_SECONDS : ForegroundEvents::FOREVER)) {
        if (sampling()) take_sample();
    }
    if (hooked) events_.UnhookWinEvent();
}

void ForegroundTracker::stop() {
    if (halted_.exchange(true)) return;
    // Once: a later post could reach another thread that has been given the same id.
    if (const unsigned long id = thread_id_.load()) events_.post_quit(id);
}

void ForegroundTracker::sample() {
    observe(windows_.GetForegroundWindow());
}

void ForegroundTracker::on_foreground(void* window) {
    heard_ = true;
    try {
        // Events come after the fact: a window that has already gone is no target.
        if (window && windows_.IsWindow(window)) observe(window);
    } catch (...) {  // as a failed sample: the next event or sample decides
    }
}

void ForegroundTracker::observe(void* window) {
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

}  // namespace kalvoora::focus
