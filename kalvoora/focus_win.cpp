// Focus and window styles on Windows: one-to-one forwards to the foreground-window calls, DWM's
// cloaking, the process token's integrity level and image path, the foreground event hook and
// its thread's message wait, the extended styles and the work area.
#include "kalvoora/focus.h"

#include <windows.h>
// After windows.h.
#include <dwmapi.h>

#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/win/handles.h"

namespace kalvoora::focus {

namespace {

using win::UniqueHandle;

// Counted in wchar_t units with the terminator included, so GetClassNameW cuts a longer name to
// 255 units.
constexpr int CLASS_NAME_UNITS = 256;

class SystemWindows : public Windows {
  public:
    void* GetForegroundWindow() override { return ::GetForegroundWindow(); }
    // The result is the process id, which the system call hands back through its pointer; its own
    // return value, the thread id, is dropped. A failed lookup leaves pid at 0.
    unsigned long GetWindowThreadProcessId(void* window) override {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(static_cast<HWND>(window), &pid);
        return pid;
    }
    std::string GetClassNameW(void* window) override {
        wchar_t name[CLASS_NAME_UNITS] = {};
        const int n = ::GetClassNameW(static_cast<HWND>(window), name, CLASS_NAME_UNITS);
        // n is the copied length without the terminator, and 0 means the call failed, so failure
        // gives empty text.
        return n > 0 ? base::narrow(std::wstring_view(name, static_cast<std::size_t>(n))) : "";
    }
    bool IsWindow(void* window) override { return ::IsWindow(static_cast<HWND>(window)) != 0; }
    bool IsWindowVisible(void* window) override {
        return ::IsWindowVisible(static_cast<HWND>(window)) != 0;
    }
    bool is_cloaked(void* window) override {
        DWORD cloaked = 0;
        // DWM reports why a window is cloaked as a set of bits, so any non-zero value counts. A
        // failed query reads as not cloaked.
        return SUCCEEDED(::DwmGetWindowAttribute(static_cast<HWND>(window), DWMWA_CLOAKED, &cloaked,
                                                 sizeof cloaked)) &&
               cloaked != 0;
    }
    std::string process_image_path(unsigned long process_id) override {
        // The limited query right is enough for the image path and is granted for more processes
        // than the full one. A refused open gives empty text.
        UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                           static_cast<DWORD>(process_id)));
        if (!process) return "";
        wchar_t path[MAX_PATH * 2] = {};
        // Goes in as the buffer's capacity in characters (520 with MAX_PATH at 260) and comes back
        // as the path's length without the terminator, which is why line building below uses it
        // directly.
        DWORD size = static_cast<DWORD>(std::size(path));
        if (!::QueryFullProcessImageNameW(process.get(), 0, path, &size)) return "";
        return base::narrow(std::wstring_view(path, size));
    }
    void SetForegroundWindow(void* window) override {
        ::SetForegroundWindow(static_cast<HWND>(window));
    }
    unsigned long own_process_id() override { return ::GetCurrentProcessId(); }
    std::optional<unsigned long> process_integrity_level(unsigned long process_id) override {
        UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                           static_cast<DWORD>(process_id)));
        if (!process) return std::nullopt;
        HANDLE raw_token = nullptr;
        if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) return std::nullopt;
        // The raw handle is handed over as soon as it exists, so the early returns below need no
        // close of their own.
        UniqueHandle token(raw_token);
        // This first call has no buffer and is expected to fail; it is made for the size it writes
        // to needed. The label's length varies because its SID is stored behind the struct.
        DWORD needed = 0;
        ::GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &needed);
        if (needed == 0) return std::nullopt;
        std::vector<unsigned char> buffer(needed);
        if (!::GetTokenInformation(token.get(), TokenIntegrityLevel, buffer.data(), needed,
                                   &needed)) {
            return std::nullopt;
        }
        // Label.Sid points into buffer, so buffer must stay alive and unchanged until the level
        // has been read.
        const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
        PSID sid = label->Label.Sid;
        if (!sid || !::IsValidSid(sid)) return std::nullopt;
        const UCHAR count = *::GetSidSubAuthorityCount(sid);
        // Without this test, count - 1u would wrap round to a huge index.
        if (count == 0) return std::nullopt;
        // The level is the SID's last sub-authority: for medium integrity, S-1-16-8192, count is 1
        // and index 0 gives 8192.
        return *::GetSidSubAuthority(sid, count - 1u);
    }
};

}  // namespace

// Created on the first call and never deleted, so the reference stays valid even while static
// objects are destroyed at exit.
Windows& system_windows() {
    static SystemWindows* windows = new SystemWindows;
    return *windows;
}

namespace {

// Each thread's hook and where its events go. Out-of-context events reach the thread that set
// the hook, inside its message calls; the callback finds that thread's entry by its id.
class SystemForegroundEvents : public ForegroundEvents {
  public:
    // Looking for a message makes Windows create the calling thread's message queue. Until it
    // exists, post_quit cannot deliver to that thread.
    void PeekMessageW() override {
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
    unsigned long GetCurrentThreadId() override { return ::GetCurrentThreadId(); }
    // Call this on the thread that will run wait() and UnhookWinEvent(), as the entry is filed
    // under the calling thread's id. Filing it after the hook is set loses no event, because the
    // callback runs only once this thread handles messages.
    bool SetWinEventHook(std::function<void(void* window)> on_foreground) override {
        const HWINEVENTHOOK hook =
            ::SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                              &SystemForegroundEvents::on_event, 0, 0, WINEVENT_OUTOFCONTEXT);
        if (hook == nullptr) return false;
        const std::lock_guard<std::mutex> g(lock_);
        hooks_[::GetCurrentThreadId()] = Hook{hook, std::move(on_foreground)};
        return true;
    }
    // Must run on the thread that set the hook, both for the map lookup and for Windows. A thread
    // with no entry does nothing. The entry leaves the map under the lock, and the system call
    // follows after its release.
    void UnhookWinEvent() override {
        Hook hook;
        {
            const std::lock_guard<std::mutex> g(lock_);
            auto it = hooks_.find(::GetCurrentThreadId());
            if (it == hooks_.end()) return;
            hook = std::move(it->second);
            hooks_.erase(it);
        }
        ::UnhookWinEvent(hook.handle);
    }
    // Returns false only when WM_QUIT arrives, and true when the time is up or the wait fails.
    // Negative seconds mean no limit; zero handles what is already queued and returns.
    bool wait(double seconds) override {
        const bool forever = seconds < 0;
        // Rounds to the nearest millisecond: 0.0016 s becomes 2.1 and is cut to 2.
        const ULONGLONG total = forever ? 0 : static_cast<ULONGLONG>(seconds * 1000 + 0.5);
        const ULONGLONG begun = ::GetTickCount64();
        for (;;) {
            MSG msg;
            // The queue is emptied before the time is checked, so pending work is handled even
            // with a zero limit. Hook callbacks run inside this call without showing up as a
            // message.
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) return false;
                ::DispatchMessageW(&msg);
            }
            DWORD timeout = INFINITE;
            if (!forever) {
                // Measured afresh after each wake, so frequent messages cannot stretch the wait:
                // with 250 ms in total and 100 spent, the next wait gets 150.
                const ULONGLONG spent = ::GetTickCount64() - begun;
                if (spent >= total) return true;
                timeout = static_cast<DWORD>(total - spent);
            }
            // MWMO_INPUTAVAILABLE also wakes for input that is already queued but was seen by an
            // earlier peek; without it such input could sit until something new arrived.
            const DWORD woke = ::MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT,
                                                             MWMO_INPUTAVAILABLE);
            if (woke == WAIT_FAILED) return true;  // the caller's next wait tries again
        }
    }
    // Ends the target thread's wait() with false.
    void post_quit(unsigned long thread_id) override {
        ::PostThreadMessageW(static_cast<DWORD>(thread_id), WM_QUIT, 0, 0);
    }

  private:
    struct Hook {
        HWINEVENTHOOK handle = nullptr;
        std::function<void(void*)> on_foreground;
    };
    static void CALLBACK on_event(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG, DWORD,
                                  DWORD) {
        // The event is reported for other kinds of object too; only those about a window itself go
        // on.
        if (event != EVENT_SYSTEM_FOREGROUND || object != OBJID_WINDOW || window == nullptr) return;
        try {
            // The system passes no user pointer to this callback, so it goes through the single
            // shared object. The cast holds because system_foreground_events() creates exactly
            // this type.
            auto& self = static_cast<SystemForegroundEvents&>(system_foreground_events());
            std::function<void(void*)> callback;
            {
                const std::lock_guard<std::mutex> g(self.lock_);
                auto it = self.hooks_.find(::GetCurrentThreadId());
                if (it == self.hooks_.end()) return;
                // Copied so the call can happen without the lock: the callback may then unhook
                // this thread without locking the mutex twice or destroying the function while it
                // runs.
                callback = it->second.on_foreground;
            }
            callback(window);
        } catch (...) {  // nothing escapes into the system's call
        }
    }

    // Guards hooks_, which threads share although each touches only its own entry.
    std::mutex lock_;
    std::map<DWORD, Hook> hooks_;
};

}  // namespace

ForegroundEvents& system_foreground_events() {
    static SystemForegroundEvents* events = new SystemForegroundEvents;
    return *events;
}

std::unique_ptr<app::ForegroundTracker> make_foreground_tracker() {
    return std::make_unique<ForegroundTracker>(system_windows(), system_foreground_events());
}

void make_noactivate(void* window) {
    HWND hwnd = static_cast<HWND>(window);
    LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    // Only these bits change and the other styles are kept. The tool-window bit keeps the window
    // off the taskbar, while the app-window bit, cleared next, would force it on.
    style |= WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
    style &= ~static_cast<LONG_PTR>(WS_EX_APPWINDOW);
    ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, style);
}

// Moves, sizes and shows the window above ordinary ones without taking the keyboard focus from the
// window in use.
void show_noactivate(void* window, int x, int y, int width, int height) {
    HWND hwnd = static_cast<HWND>(window);
    ::SetWindowPos(hwnd, HWND_TOPMOST, x, y, width, height, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    ::ShowWindow(hwnd, SW_SHOWNOACTIVATE);
}

void hide(void* window) {
    ::ShowWindow(static_cast<HWND>(window), SW_HIDE);
}

WorkArea work_area() {
    // The values are edges, not a size: right and bottom are coordinates. The system call covers
    // the primary monitor without its taskbar; the fixed area below stands in when it fails.
    RECT r{};
    if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) {
        return {static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right),
                static_cast<int>(r.bottom)};
    }
    return {0, 0, 1920, 1040};
}

}  // namespace kalvoora::focus
