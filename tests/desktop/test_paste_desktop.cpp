// The paste, the foreground tracker and the window styles on the real system under Wine: text
// pasted into an EDIT window of our own and into notepad.exe, the user's clipboard given back
// byte for byte, the history marks present while the text is on the clipboard, the focus
// returned to the remembered window, and a no-activate window that leaves the focus alone.
#include "kalvoora/winapi.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalvoora::winapi {
namespace {

using namespace std::chrono_literals;

// Polls `done` every 10 ms until it holds or `limit` has passed; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// The clipboard opened by this thread without an owner window, closed on every way out.
class OpenedClipboard {
  public:
    OpenedClipboard() {
        for (int i = 0; i < 100 && !open_; ++i) {
            open_ = OpenClipboard(nullptr) != 0;
            if (!open_) Sleep(10);
        }
    }
    ~OpenedClipboard() {
        if (open_) CloseClipboard();
    }
    bool open() const { return open_; }

  private:
    bool open_ = false;
};

using Formats = std::map<unsigned, std::string>;

void put_clipboard(const Formats& formats) {
    OpenedClipboard clipboard;
    ASSERT_TRUE(clipboard.open());
    EmptyClipboard();
    for (const auto& [format, bytes] : formats) {
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        ASSERT_NE(block, nullptr);
        memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
        if (!SetClipboardData(format, block)) GlobalFree(block);
    }
}

std::optional<std::string> read_clipboard(unsigned format) {
    HANDLE handle = GetClipboardData(format);
    if (!handle) return std::nullopt;
    const void* data = GlobalLock(handle);
    if (!data) return std::nullopt;
    std::string bytes(static_cast<const char*>(data), GlobalSize(handle));
    GlobalUnlock(handle);
    return bytes;
}

Formats read_clipboard(const std::vector<unsigned>& formats) {
    OpenedClipboard clipboard;
    Formats out;
    if (!clipboard.open()) return out;
    for (unsigned f : formats) {
        if (auto bytes = read_clipboard(f)) out[f] = *bytes;
    }
    return out;
}

std::string utf16_bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
}

std::wstring window_text(HWND window) {
    wchar_t buffer[1024] = {};
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer),
                             SMTO_ABORTIFHUNG, 2000, &copied)) {
        return L"<no answer>";
    }
    return std::wstring(buffer, copied);
}

void set_window_text(HWND window, const wchar_t* text) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                        2000, &ignored);
}

// Brings a window to the front and waits (bounded) until it is the foreground window.
bool bring_to_front(HWND window) {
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
bool input_reaches(HWND edit) {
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

// Pastes while `front` is in front. Tests of other binaries may open windows of their own at
// any moment; when one of them took the foreground before the keystrokes went out, the round
// says nothing about the paste and is taken again (three rounds at most).
void paste_in_front(HWND front, const std::function<bool()>& focus, const std::wstring& text,
                    const std::function<void()>& on_pasted) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(focus());
        bool still_in_front = false;
        paste_text(base::narrow(text), 300, [&] {
            still_in_front = GetForegroundWindow() == front;
            if (on_pasted) on_pasted();
        });
        if (still_in_front) return;
    }
    FAIL() << "another window kept taking the foreground";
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

// notepad.exe, ended by its process handle in every path.
class Notepad {
  public:
    Notepad() {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        wchar_t command[] = L"notepad.exe";
        if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &info_)) {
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
    ~Notepad() {
        if (info_.hProcess) {
            TerminateProcess(info_.hProcess, 0);
            WaitForSingleObject(info_.hProcess, 5000);
            CloseHandle(info_.hProcess);
            CloseHandle(info_.hThread);
        }
    }
    HWND window() const { return window_; }
    HWND edit() const { return edit_; }
    HANDLE main_thread() const { return info_.hThread; }  // the one that runs its windows

  private:
    HWND find_window() const {
        for (HWND w = FindWindowW(L"Notepad", nullptr); w;
             w = FindWindowExW(nullptr, w, L"Notepad", nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == info_.dwProcessId) return w;
        }
        return nullptr;
    }
    PROCESS_INFORMATION info_{};
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
};

// The user's clipboard before each paste: plain text, a format of our own and HTML.
struct UserClipboard {
    const unsigned custom = RegisterClipboardFormatW(L"Vozari Test Format");
    const unsigned html = RegisterClipboardFormatW(L"HTML Format");
    const Formats formats = {
        {CF_UNICODETEXT, utf16_bytes(L"bản sao của người dùng")},
        {custom, std::string("\x00\x01\xFE\xFF tùy chỉnh\x00\x00", 17)},
        {html, "Version:0.9\r\nStartHTML:0\r\n<html><body><b>đậm</b></body></html>"},
    };
    std::vector<unsigned> ids() const { return {CF_UNICODETEXT, custom, html}; }
};

const wchar_t* const TEXTS[] = {
    L"Xin chào, tiếng Việt có dấu",
    L"Đường phố Hà Nội ồn ào; người ấy đã đến.",
    L"mặt cười \U0001F600 ngoài BMP",
};

std::map<std::string, std::string> marks_now() {
    const char* const names[] = {"ExcludeClipboardContentFromMonitorProcessing",
                                 "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"};
    std::map<std::string, std::string> out;
    OpenedClipboard clipboard;
    if (!clipboard.open()) return out;
    for (const char* name : names) {
        const unsigned id =
            RegisterClipboardFormatW(std::wstring(name, name + strlen(name)).c_str());
        if (auto bytes = read_clipboard(id)) out[name] = *bytes;
    }
    return out;
}

TEST(PasteDesktop, TextReachesOurEditAndTheUsersClipboardComesBack) {
    EditWindow target;
    ASSERT_NE(target.edit(), nullptr) << GetLastError();
    ASSERT_TRUE(target.focused());
    ASSERT_TRUE(input_reaches(target.edit()));
    UserClipboard user;
    for (const wchar_t* text : TEXTS) {
        put_clipboard(user.formats);
        std::map<std::string, std::string> marks;
        std::optional<std::string> during;
        paste_in_front(
            target.frame(),
            [&] {
                set_window_text(target.edit(), L"");
                return target.focused();
            },
            text,
            [&] {
                // The target reads the clipboard when it handles Ctrl+V: open it here only after
                // the text has arrived, or the target may find it taken and paste nothing.
                wait_until([&] { return window_text(target.edit()) == text; }, 5000ms);
                marks = marks_now();
                during = read_clipboard(std::vector<unsigned>{CF_UNICODETEXT})[CF_UNICODETEXT];
            });
        EXPECT_TRUE(wait_until([&] { return window_text(target.edit()) == text; }, 5000ms))
            << base::narrow(window_text(target.edit()));
        EXPECT_EQ(during, utf16_bytes(text));
        EXPECT_EQ(marks, (std::map<std::string, std::string>{
                             {"ExcludeClipboardContentFromMonitorProcessing", std::string(1, '\0')},
                             {"CanIncludeInClipboardHistory", std::string(4, '\0')},
                             {"CanUploadToCloudClipboard", std::string(4, '\0')}}));
        EXPECT_EQ(read_clipboard(user.ids()), user.formats);
    }
}

TEST(PasteDesktop, TextReachesNotepadAndTheUsersClipboardComesBack) {
    Notepad notepad;
    ASSERT_NE(notepad.window(), nullptr) << "notepad.exe did not open its window";
    ASSERT_NE(notepad.edit(), nullptr);
    ASSERT_TRUE(bring_to_front(notepad.window()));
    ASSERT_TRUE(input_reaches(notepad.edit()));
    UserClipboard user;
    put_clipboard(user.formats);
    const std::wstring text = std::wstring(TEXTS[0]) + L" " + TEXTS[2];
    paste_in_front(notepad.window(),
                   [&] {
                       set_window_text(notepad.edit(), L"");
                       return bring_to_front(notepad.window());
                   },
                   text, {});
    EXPECT_TRUE(wait_until([&] { return window_text(notepad.edit()) == text; }, 5000ms))
        << base::narrow(window_text(notepad.edit()));
    EXPECT_EQ(read_clipboard(user.ids()), user.formats);
}

TEST(PasteDesktop, AClipboardHeldElsewhereFailsThePasteWithoutKeystrokes) {
    EditWindow target;
    ASSERT_TRUE(target.focused());
    UserClipboard user;
    put_clipboard(user.formats);
    // Another program holds the clipboard until the paste has given up (at most 10 s).
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::jthread holder([&] {  // joined on every way out
        OpenedClipboard clipboard;
        held = clipboard.open();
        wait_until([&] { return release.load(); }, 10000ms);
    });
    ASSERT_TRUE(wait_until([&] { return held.load(); }, 5000ms));
    try {
        paste_text("không được dán", 300, {});
        ADD_FAILURE() << "the paste went through";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "Khong mo duoc clipboard");
    }
    release = true;
    holder.join();
    Sleep(200);
    EXPECT_EQ(window_text(target.edit()), L"");
    EXPECT_EQ(read_clipboard(user.ids()), user.formats);
}

// notepad.exe in front and remembered by a running tracker.
class FocusDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(notepad.edit(), nullptr) << "notepad.exe did not open its window";
        ASSERT_TRUE(bring_to_front(notepad.window()));
        tracker.start();
        EXPECT_FALSE(tracker.foreground_is_shell_or_self());
        ASSERT_TRUE(wait_until([&] { return tracker.last() == notepad.window(); }, 5000ms));
    }
    Notepad notepad;
    ForegroundTracker tracker{system_windows()};
};

// What takes the foreground from the user's window when the tray is used: our own window, or
// under Wine now and then the desktop window itself.
TEST_F(FocusDesktop, TheTrackerGivesTheFocusBackToTheWindowUsedBefore) {
    EditWindow own;
    const struct {
        const char* name;
        HWND window;
    } fronts[] = {{"our own window", own.frame()}, {"the desktop window", GetDesktopWindow()}};
    for (const auto& front : fronts) {
        ASSERT_TRUE(bring_to_front(front.window)) << front.name;
        Sleep(400);  // its samples change nothing
        EXPECT_EQ(tracker.last(), notepad.window()) << front.name;
        EXPECT_TRUE(tracker.foreground_is_shell_or_self()) << front.name;
        tracker.restore_focus();
        EXPECT_EQ(GetForegroundWindow(), notepad.window()) << front.name;
    }
}

// A loaded machine: the window used before takes the activation only when its thread gets to
// it, long after the focus was given back. Keys sent before then reach no window at all.
TEST_F(FocusDesktop, APasteWaitsForTheWindowUsedBeforeToTakeTheFocus) {
    ASSERT_TRUE(input_reaches(notepad.edit()));
    EditWindow own;
    ASSERT_TRUE(bring_to_front(own.frame()));
    ASSERT_NE(SuspendThread(notepad.main_thread()), static_cast<DWORD>(-1));
    std::jthread resume([&] {  // joined on every way out
        Sleep(700);
        ResumeThread(notepad.main_thread());
    });
    tracker.restore_focus();
    paste_text("chờ cửa sổ nhận focus", 300, {});
    resume.join();
    EXPECT_TRUE(
        wait_until([&] { return window_text(notepad.edit()) == L"chờ cửa sổ nhận focus"; }, 3000ms))
        << base::narrow(window_text(notepad.edit()));
}

TEST(WindowStylesDesktop, ANoActivateWindowShowsOnTopAndLeavesTheFocusAlone) {
    EditWindow target;
    ASSERT_TRUE(target.focused());
    HWND pill = CreateWindowExW(WS_EX_APPWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(pill, nullptr);
    make_noactivate(pill);
    // The system keeps WS_EX_TOPMOST to itself until the window is placed on top.
    const LONG_PTR style = GetWindowLongPtrW(pill, GWL_EXSTYLE);
    EXPECT_EQ(style & (WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_APPWINDOW),
              WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW);

    show_noactivate(pill, 300, 500, 240, 48);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_TRUE(IsWindowVisible(pill));
    RECT r{};
    GetWindowRect(pill, &r);
    EXPECT_EQ(r.left, 300);
    EXPECT_EQ(r.top, 500);
    EXPECT_EQ(r.right - r.left, 240);
    EXPECT_EQ(r.bottom - r.top, 48);
    EXPECT_TRUE(GetWindowLongPtrW(pill, GWL_EXSTYLE) & WS_EX_TOPMOST);
    Sleep(200);
    EXPECT_EQ(GetForegroundWindow(), target.frame());
    EXPECT_EQ(target.focus(), target.edit());

    hide(pill);
    EXPECT_FALSE(IsWindowVisible(pill));
    EXPECT_EQ(GetForegroundWindow(), target.frame());
    DestroyWindow(pill);
}

TEST(WindowStylesDesktop, WorkAreaIsTheScreenWithoutATaskbar) {
    // The rig's display has no taskbar: the work area is the whole 1280 x 800 screen.
    const WorkArea area = work_area();
    EXPECT_EQ(area.left, 0);
    EXPECT_EQ(area.top, 0);
    EXPECT_EQ(area.right, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(area.bottom, GetSystemMetrics(SM_CYSCREEN));
}

}  // namespace
}  // namespace kalvoora::winapi
