// Which foreground window is a paste target, and the tracker that remembers it and gives the
// focus back, over the Windows seam.
#include "kalvoora/focus.h"

#include <algorithm>
#include <chrono>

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
    // Task view and the timeline.
    "MultitaskingViewFrame",
    "XamlExplorerHostIslandWindow",
    // What the shell puts in front for a moment while it hands the foreground on.
    "ForegroundStaging",
};

// The class of the windows of modern apps. It is a shell surface (Start, Search, the action
// centre) only in the shell's own host programs; in any other program it is a real app.
constexpr const char* CORE_WINDOW_CLASS = "Windows.UI.Core.CoreWindow";
const char* const SHELL_HOSTS[] = {
    "startmenuexperiencehost.exe", "searchhost.exe", "searchapp.exe", "searchui.exe",
    "shellexperiencehost.exe",
};

template <std::size_t N>
bool is_one_of(const std::string& name, const char* const (&list)[N]) {
    for (const char* entry : list) {
        if (name == entry) return true;
    }
    return false;
}

// Whether a window is one the user works in outside this program and the shell.
bool is_paste_target(Windows& windows, void* window, unsigned long own_pid) {
    if (!window) return false;
    if (windows.GetWindowThreadProcessId(window) == own_pid) return false;
    const std::string class_name = windows.GetClassNameW(window);
    if (is_one_of(class_name, IGNORED_CLASSES)) return false;
    if (windows.is_cloaked(window)) return false;
    return class_name != CORE_WINDOW_CLASS || !is_one_of(image_name(windows, window), SHELL_HOSTS);
}

// Whether the tracker may remember a window: a paste target that is shown. (A window in front
// that is not shown yet is still taken as the target: Wine puts a starting program in front a
// moment before it shows it.)
bool is_remembered(Windows& windows, void* window, unsigned long own_pid) {
    return is_paste_target(windows, window, own_pid) && windows.IsWindowVisible(window);
}

}  // namespace

std::string image_name(Windows& windows, void* window) {
    if (!window) return "";
    const std::string path = windows.process_image_path(windows.GetWindowThreadProcessId(window));
    std::string name = path.substr(path.find_last_of("\\/") + 1);
    // Program file names are ASCII in practice; other bytes are left as they are.
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return name;
}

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

// The window remembered already needs no second look: whatever the rules found, the memory
// would stay as it is. Where sampling is all there is, that keeps a sample to one call.
void ForegroundTracker::sample() {
    void* window = windows_.GetForegroundWindow();
    if (window != last_.load()) observe(window);
}

void ForegroundTracker::on_foreground(void* window) {
    try {
        // Only an event about another program's window shows that the hook sees what the user
        // does: Wine sends them for our own windows (the tray's menu) and for no other.
        if (window && windows_.GetWindowThreadProcessId(window) != own_pid_) heard_ = true;
        // Events come after the fact: a window that has already gone is no target.
        if (window && windows_.IsWindow(window)) observe(window);
    } catch (...) {  // as a failed sample: the next event or sample decides
    }
}

void ForegroundTracker::observe(void* window) {
    if (is_remembered(windows_, window, own_pid_)) last_.store(window);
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
