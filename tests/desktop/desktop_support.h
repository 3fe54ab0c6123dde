// Test machinery for the real desktop under Wine on the virtual display: a target window of the
// test's own that holds the X keyboard focus (hotkeys and key state are only seen while a Wine
// window has it), and the display's own tools (xdotool, xset) run from inside the test.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalvoora/base.h"

namespace kalvoora::testing {

// Runs a program of the Linux host and waits for it, at most `timeout_s`. Wine starts a host
// program when asked to create a process from it, but gives back no handle to wait on; so the
// program runs under a shell that bounds it with timeout(1) and writes its status to a file.
// Returns that status, or -1 when it did not come.
inline int run_host(const std::string& program, const std::vector<std::string>& args,
                    double timeout_s = 20) {
    static std::atomic<int> counter{0};
    const std::string dir = base::get_env("VOZARI_RIG_DIR").value_or("/tmp");
    const std::string mark =
        dir + "/host-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
    std::wstring cmd =
        L"/bin/sh -c \"/usr/bin/timeout " + std::to_wstring(static_cast<int>(timeout_s)) +
        L" \\\"$0\\\" \\\"$@\\\"; echo $? > " + base::widen(mark) + L".tmp && mv " +
        base::widen(mark) + L".tmp " + base::widen(mark) + L"\" \"" + base::widen(program) + L"\"";
    for (const auto& a : args) cmd += L" \"" + base::widen(a) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                   &pi);
    if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
    if (pi.hThread != nullptr) CloseHandle(pi.hThread);
    std::wstring mark_path = L"Z:" + base::widen(mark);
    for (auto& c : mark_path) {
        if (c == L'/') c = L'\\';
    }
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s + 5);
    while (std::chrono::steady_clock::now() < end) {
        if (FILE* f = _wfopen(mark_path.c_str(), L"rb")) {
            int status = -1;
            if (std::fscanf(f, "%d", &status) != 1) status = -1;
            std::fclose(f);
            _wremove(mark_path.c_str());
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

inline int xdotool(const std::vector<std::string>& args) {
    return run_host("/usr/bin/xdotool", args);
}

// A visible top-level window on a thread of its own with a message loop. It records the keys it
// receives, so a test can tell whether a key reached the focused application.
class TargetWindow {
  public:
    explicit TargetWindow(std::wstring title = L"Vozari test target") {
        title_ = title + L" " + std::to_wstring(GetCurrentProcessId());
        thread_ = std::thread([this] { run(title_.c_str()); });
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait_for(g, std::chrono::seconds(20), [this] { return hwnd_ != nullptr || failed_; });
    }
    ~TargetWindow() {
        if (thread_id_ != 0) PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        if (thread_.joinable()) thread_.join();
    }
    HWND hwnd() const { return hwnd_; }
    // Gives this window the X keyboard focus; true when xdotool confirmed it.
    bool focus() {
        SetForegroundWindow(hwnd_);
        // Found by its title, which is unique to this process; it may take a moment to be mapped.
        for (int i = 0; i < 50; ++i) {
            if (xdotool({"search", "--name", "^" + base::narrow(title_) + "$", "windowfocus",
                         "--sync"}) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    int escapes() const { return escapes_.load(); }  // Esc key presses received

  private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        try {
            auto* self = reinterpret_cast<TargetWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            if (self != nullptr && msg == WM_KEYDOWN && wp == VK_ESCAPE) ++self->escapes_;
        } catch (...) {
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    void run(const wchar_t* title) {
        thread_id_ = GetCurrentThreadId();
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VozariTestTarget";
        RegisterClassW(&wc);
        HWND h = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                                 100, 400, 300, nullptr, nullptr, wc.hInstance, nullptr);
        if (h != nullptr) SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        {
            std::lock_guard<std::mutex> g(lock_);
            hwnd_ = h;
            failed_ = h == nullptr;
        }
        cv_.notify_all();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (h != nullptr) DestroyWindow(h);
    }

    std::wstring title_;
    std::thread thread_;
    std::atomic<DWORD> thread_id_{0};
    std::mutex lock_;
    std::condition_variable cv_;
    HWND hwnd_ = nullptr;
    bool failed_ = false;
    std::atomic<int> escapes_{0};
};

}  // namespace kalvoora::testing
