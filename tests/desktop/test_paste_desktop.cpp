// The paste on the real system under Wine: text pasted into other programs (the slow paste target
// and notepad.exe), confirmed by their reads, the user's clipboard given back byte for byte, the
// history marks present while the text is on the clipboard, a target that never reads or pastes
// on other keys, the one owner window, and a clipboard held elsewhere.
#include "kalvoora/paste.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kalvoora/base.h"
#include "target_windows.h"

namespace kalvoora::paste {
namespace {

using testing::bring_to_front;
using testing::EditWindow;
using testing::input_reaches;
using testing::Notepad;
using testing::set_window_text;
using testing::SlowPaste;
using testing::wait_until;
using testing::window_text;
using namespace std::chrono_literals;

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

app::PasteOptions with(std::function<void()> on_pasted = {}) {
    app::PasteOptions options;
    options.on_pasted = std::move(on_pasted);
    return options;
}

// Pastes while `front` is in front. Tests of other binaries may open windows of their own at
// any moment; when one of them took the foreground before the keystrokes went out, the round
// says nothing about the paste and is taken again (three rounds at most).
void paste_in_front(HWND front, const std::function<bool()>& focus, const std::wstring& text,
                    app::PasteOptions options) {
    const std::function<void()> hook = options.on_pasted;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(focus());
        bool still_in_front = false;
        options.on_pasted = [&] {
            still_in_front = GetForegroundWindow() == front;
            if (hook) hook();
        };
        try {
            paste_text(base::narrow(text), options);
        } catch (const NotDelivered&) {
            if (still_in_front) throw;
        }
        if (still_in_front) return;
    }
    FAIL() << "another window kept taking the foreground";
}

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

// The target is another program: reads by this program's own windows never count as the
// target's.
TEST(PasteDesktop, TextReachesAnotherProgramAndTheUsersClipboardComesBack) {
    SlowPaste target(L"--read-after-ms 0");
    ASSERT_NE(target.edit(), nullptr) << "slowpaste.exe did not open its window";
    ASSERT_TRUE(target.focused());
    UserClipboard user;
    for (const wchar_t* text : TEXTS) {
        put_clipboard(user.formats);
        std::map<std::string, std::string> marks;
        std::optional<std::string> during;
        paste_in_front(
            target.window(),
            [&] {
                set_window_text(target.edit(), L"");
                return target.focused();
            },
            text, with([&] {
                // Open the clipboard here only after the target has read it, or the target may
                // find it taken.
                wait_until([&] { return window_text(target.edit()) == text; }, 5000ms);
                marks = marks_now();
                during = read_clipboard(std::vector<unsigned>{CF_UNICODETEXT})[CF_UNICODETEXT];
            }));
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

// A busy target that reads the clipboard 0.9 s after its paste key: it gets the dictated words
// (the user's clipboard comes back only after its read), and the user's clipboard then comes
// back byte for byte.
TEST(PasteDesktop, ASlowTargetGetsTheTextAndTheUsersClipboardComesBackAfterItsRead) {
    SlowPaste target(L"--read-after-ms 900");
    ASSERT_NE(target.edit(), nullptr) << "slowpaste.exe did not open its window";
    UserClipboard user;
    put_clipboard(user.formats);
    const std::wstring text = L"Chữ đến muộn vẫn là chữ vừa đọc";
    const auto start = std::chrono::steady_clock::now();
    paste_in_front(
        target.window(), [&] { return target.focused(); }, text, with());
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    RecordProperty("paste_seconds", std::to_string(took.count()));
    EXPECT_EQ(window_text(target.edit()), text);
    EXPECT_EQ(read_clipboard(user.ids()), user.formats);
}

// A paste into a focused target that takes nothing: the paste says so at the bound, the target's
// Edit stays empty, and the user's clipboard is back.
void expect_not_delivered(const SlowPaste& target, const app::PasteOptions& options) {
    ASSERT_TRUE(target.focused());
    UserClipboard user;
    put_clipboard(user.formats);
    EXPECT_THROW(paste_text("không ai đọc", options), NotDelivered);
    EXPECT_EQ(window_text(target.edit()), L"");
    EXPECT_EQ(read_clipboard(user.ids()), user.formats);
}

// A target that takes the paste key and never reads.
TEST(PasteDesktop, ATargetThatNeverReadsIsReportedAndTheUsersClipboardComesBack) {
    SlowPaste target(L"--never-read");
    ASSERT_NE(target.edit(), nullptr) << "slowpaste.exe did not open its window";
    expect_not_delivered(target, with());
}

// A terminal that pastes on Shift+Insert only: with an entry for its program it receives the
// text; without, Ctrl+V goes nowhere and the paste says so.
TEST(PasteDesktop, PasteKeysByProgramReachATargetThatPastesOnShiftInsert) {
    SlowPaste target(L"--keys shift+insert --read-after-ms 0");
    ASSERT_NE(target.edit(), nullptr) << "slowpaste.exe did not open its window";
    app::PasteOptions options = with();
    options.confirm_ms = 1500;
    expect_not_delivered(target, options);

    UserClipboard user;
    put_clipboard(user.formats);
    options.keys_by_image = {{"slowpaste.exe", "shift+insert"}};
    const std::wstring text = L"dán bằng Shift+Insert";
    paste_in_front(
        target.window(), [&] { return target.focused(); }, text, options);
    EXPECT_EQ(window_text(target.edit()), text);
    EXPECT_EQ(read_clipboard(user.ids()), user.formats);
}

// One owner window for the life of the process: message-only, on a thread other than the
// paster's, the same before and after pastes, and the owner of what the restore put back.
TEST(PasteDesktop, OneMessageOnlyOwnerWindowOnAThreadOfItsOwnServesEveryPaste) {
    system_clipboard();
    HWND owner = FindWindowExW(HWND_MESSAGE, nullptr, L"VozariClipboardOwner", nullptr);
    ASSERT_NE(owner, nullptr);
    DWORD pid = 0;
    const DWORD thread = GetWindowThreadProcessId(owner, &pid);
    EXPECT_EQ(pid, GetCurrentProcessId());
    EXPECT_NE(thread, GetCurrentThreadId());
    EXPECT_EQ(system_clipboard().owner_window(), owner);

    Notepad notepad;
    ASSERT_NE(notepad.edit(), nullptr) << "notepad.exe did not open its window";
    UserClipboard user;
    for (int i = 0; i < 2; ++i) {
        put_clipboard(user.formats);
        paste_in_front(
            notepad.window(), [&] { return bring_to_front(notepad.window()); }, L"một lần nữa",
            with());
        EXPECT_EQ(GetClipboardOwner(), owner) << i;
        EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, L"VozariClipboardOwner", nullptr), owner);
        EXPECT_EQ(FindWindowExW(HWND_MESSAGE, owner, L"VozariClipboardOwner", nullptr), nullptr);
    }
    EXPECT_EQ(read_clipboard(user.ids()), user.formats);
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
    paste_in_front(
        notepad.window(),
        [&] {
            set_window_text(notepad.edit(), L"");
            return bring_to_front(notepad.window());
        },
        text, with());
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
        paste_text("không được dán", with());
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

}  // namespace
}  // namespace kalvoora::paste
