// The Windows event loop: the thread's message loop, with the one-shot timers on a hidden
// top-level window that also serves as the GUI's root window.
#include "kalvoora/winapi.h"  // before windows.h, whose MOD_ macros clash with its names

#include <windows.h>

#include <cmath>
#include <map>
#include <system_error>

#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/overlay.h"

namespace kalvoora::overlay {

namespace {

const logsetup::Logger _log{"kalvoora.overlay"};
constexpr wchar_t CLASS_NAME[] = L"VozariOverlayLoop";

[[noreturn]] void _fail(const char* call) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), call);
}

class WinLoop : public EventLoop {
  public:
    WinLoop() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &WinLoop::_window_proc;
        wc.hInstance = instance;
        wc.lpszClassName = CLASS_NAME;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            _fail("RegisterClassExW");
        }
        const std::wstring title = base::widen(config::APP_NAME);
        // Never shown: no WS_VISIBLE, a tool window without a taskbar button that never activates.
        hwnd_ = CreateWindowExW(0, CLASS_NAME, title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, instance, this);
        if (!hwnd_) _fail("CreateWindowExW");
        winapi::make_noactivate(hwnd_);
    }

    ~WinLoop() override {
        // Outside run() no WM_QUIT may be posted: it would end the thread's next message loop.
        running_ = false;
        if (hwnd_) DestroyWindow(hwnd_);
    }

    void schedule(double seconds, std::function<void()> callback) override {
        if (!hwnd_) return;
        const UINT_PTR id = next_id_++;
        const double ms = std::ceil(seconds * 1000.0);
        const UINT elapse = ms < USER_TIMER_MINIMUM ? USER_TIMER_MINIMUM : static_cast<UINT>(ms);
        timers_[id] = std::move(callback);
        if (!SetTimer(hwnd_, id, elapse, nullptr)) {
            timers_.erase(id);
            _fail("SetTimer");
        }
    }

    void run() override {
        running_ = true;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        running_ = false;
    }

    void stop() override {
        timers_.clear();
        if (hwnd_) {
            HWND hwnd = hwnd_;
            hwnd_ = nullptr;
            DestroyWindow(hwnd);  // WM_DESTROY ends run()
        }
    }

    void* root() const override { return hwnd_; }

  private:
    static LRESULT CALLBACK _window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        try {
            if (message == WM_NCCREATE) {
                auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
                SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                                  reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            }
            auto* self = reinterpret_cast<WinLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            if (self) {
                if (message == WM_TIMER) {
                    self->_fire(hwnd, static_cast<UINT_PTR>(wparam));
                    return 0;
                }
                if (message == WM_DESTROY) {
                    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
                    if (self->running_) PostQuitMessage(0);
                    return 0;
                }
            }
        } catch (...) {
            _log.exception(std::current_exception(), "Loi khi chay tren luong giao dien");
        }
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }

    // A timer fires once: it is killed before its callback runs, which may schedule another.
    void _fire(HWND hwnd, UINT_PTR id) {
        KillTimer(hwnd, id);
        auto found = timers_.find(id);
        if (found == timers_.end()) return;
        std::function<void()> callback = std::move(found->second);
        timers_.erase(found);
        callback();
    }

    HWND hwnd_ = nullptr;
    std::map<UINT_PTR, std::function<void()>> timers_;
    UINT_PTR next_id_ = 1;
    bool running_ = false;
};

}  // namespace

std::unique_ptr<EventLoop> make_event_loop() {
    return std::make_unique<WinLoop>();
}

}  // namespace kalvoora::overlay
