// Windows that take the paste in the desktop tests: an EDIT window of the test's own, notepad.exe
// and the slow paste target, each ended on every way out, and the bounded waits for the
// foreground and for keys to arrive.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "kalvoora/base.h"

namespace kalvoora::testing {

using namespace std::chrono_literals;

// Polls `done` every 10 ms until it holds or `limit` has passed; whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

inline std::wstring window_text(HWND window) {
    wchar_t buffer[1024] = {};
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer),
                             SMTO_ABORTIFHUNG, 2000, &copied)) {
        return L"<no answer>";
    }
    return std::wstring(buffer, copied);
}

inline void set_window_text(HWND window, const wchar_t* text) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                        2000, &ignored);
}

// Brings a window to the front and waits (bounded) until it is the foreground window.
inline bool bring_to_front(HWND window) {
    return wait_until(
        [window] {
            if (GetForegroundWindow() == window) return true;
            SetForegroundWindow(window);
            return false;
        },
        5000ms);
}

// Waits (bounded) until synthetic keys reach `edit`, typing one "x" every half second: the
// first windows of a fresh Wine desktop can miss input while its helpers are still starting.
inline bool input_reaches(HWND edit) {
    set_window_text(edit, L"");
    const bool reached = wait_until(
        [edit] {
            if (!window_text(edit).empty()) return true;
            INPUT keys[2] = {};
            keys[0].type = keys[1].type = INPUT_KEYBOARD;
            keys[0].ki.wVk = keys[1].ki.wVk = 'X';
            keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
            SendInput(2, keys, sizeof(INPUT));
            return wait_until([edit] { return !window_text(edit).empty(); }, 500ms);
        },
        10000ms);
    set_window_text(edit, L"");
    return reached;
}

// A top-level window of ours with an EDIT control filling it, on a thread of its own with a
// message loop; the EDIT has the keyboard focus of that thread.
class EditWindow {
  public:
    EditWindow() {
        std::promise<void> ready;
        auto made = ready.get_future();
        thread_ = std::thread([this, &ready] {
            thread_id_ = GetCurrentThreadId();
            frame_ = CreateWindowExW(0, L"STATIC", L"Vozarí đích", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                     60, 60, 480, 200, nullptr, nullptr, nullptr, nullptr);
            if (frame_) {
                edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 0, 0,
                                        460, 160, frame_, nullptr, nullptr, nullptr);
                SetForegroundWindow(frame_);
                SetFocus(edit_);
            }
            ready.set_value();
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            if (frame_) DestroyWindow(frame_);
        });
        made.wait();
    }
    ~EditWindow() {
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND frame() const { return frame_; }
    HWND edit() const { return edit_; }
    DWORD thread_id() const { return thread_id_; }
    HWND focus() const {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        return GetGUIThreadInfo(thread_id_, &info) ? info.hwndFocus : nullptr;
    }
    // In front with the caret in the EDIT.
    bool focused() {
        if (!bring_to_front(frame_)) return false;
        PostMessageW(edit_, WM_SETFOCUS, 0, 0);
        return wait_until([this] { return focus() == edit_; }, 2000ms) || focus() == edit_;
    }

  private:
    std::thread thread_;
    DWORD thread_id_ = 0;
    HWND frame_ = nullptr;
    HWND edit_ = nullptr;
};

// A program in a process of its own whose top-level window of `window_class` holds an Edit
// control, ended by its process handle in every path.
class ProgramWindow {
  public:
    ProgramWindow(std::wstring command, std::wstring window_class)
        : class_(std::move(window_class)) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &si, &info_)) {
            return;
        }
        // The frame comes first, its Edit control a little later.
        wait_until(
            [this] {
                window_ = find_window();
                edit_ = window_ ? FindWindowExW(window_, nullptr, L"Edit", nullptr) : nullptr;
                return edit_ != nullptr;
            },
            20000ms);
    }
    ~ProgramWindow() {
        if (info_.hProcess) {
            TerminateProcess(info_.hProcess, 0);
            WaitForSingleObject(info_.hProcess, 5000);
            CloseHandle(info_.hProcess);
            CloseHandle(info_.hThread);
        }
    }
    ProgramWindow(const ProgramWindow&) = delete;
    ProgramWindow& operator=(const ProgramWindow&) = delete;
    HWND window() const { return window_; }
    HWND edit() const { return edit_; }
    HANDLE main_thread() const { return info_.hThread; }  // the one that runs its windows

  private:
    HWND find_window() const {
        for (HWND w = FindWindowW(class_.c_str(), nullptr); w;
             w = FindWindowExW(nullptr, w, class_.c_str(), nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == info_.dwProcessId) return w;
        }
        return nullptr;
    }
    std::wstring class_;
    PROCESS_INFORMATION info_{};
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
};

class Notepad : public ProgramWindow {
  public:
    Notepad() : ProgramWindow(L"notepad.exe", L"Notepad") {}
};

// tools/slowpaste, a program other than ours: it reads the clipboard a set time after its paste
// keys, on chosen keys only, or never (its options, as the tool takes them).
class SlowPaste : public ProgramWindow {
  public:
    explicit SlowPaste(const std::wstring& options)
        : ProgramWindow(L"\"" + exe_path() + L"\" --exit-after 60 " + options, L"VozariSlowPaste") {
    }
    // In front, with the keyboard in its Edit.
    bool focused() const {
        if (!bring_to_front(window())) return false;
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        return wait_until(
            [&] {
                return GetGUIThreadInfo(GetWindowThreadProcessId(window(), nullptr), &info) &&
                       info.hwndFocus == edit();
            },
            2000ms);
    }

  private:
    static std::wstring exe_path() {
        std::wstring path = base::widen(std::string("Z:") + VOZARI_BINARY_DIR + "/slowpaste.exe");
        for (auto& c : path) {
            if (c == L'/') c = L'\\';
        }
        return path;
    }
};

}  // namespace kalvoora::testing
