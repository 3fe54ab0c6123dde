// The real key window under Wine: every text it can show has its glyphs in the font it is drawn
// with, the field is masked with "•" and the eye takes the mask away, "Dán" puts the clipboard's
// text in the field, the delete question is owned by the window with "no" as its default, and
// the window has a taskbar button and a fixed size, and a change of monitor density rescales it.
// Uses the clipboard, hence a desktop test.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kalvoora/ai.h"
#include "kalvoora/base.h"
#include "kalvoora/keywindow.h"

namespace kalvoora::keywindow {
namespace {

constexpr int ID_EDIT = 109;

// Runs the window's messages for a while, as the GUI loop would.
void pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MSG msg;
    while (std::chrono::steady_clock::now() < end) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::wstring text_of(HWND h) {
    std::wstring w(static_cast<size_t>(GetWindowTextLengthW(h)) + 1, L'\0');
    w.resize(static_cast<size_t>(GetWindowTextW(h, w.data(), static_cast<int>(w.size()))));
    return w;
}

void put_clipboard(const std::wstring* text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    if (text) {
        const size_t bytes = (text->size() + 1) * sizeof(wchar_t);
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
        std::memcpy(GlobalLock(h), text->c_str(), bytes);
        GlobalUnlock(h);
        if (!SetClipboardData(CF_UNICODETEXT, h)) GlobalFree(h);
    }
    CloseClipboard();
}

HWND make_root() {
    return CreateWindowExW(0, L"STATIC", L"root", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// A window for Gemini with a stored key, whose checks pass and whose deletes go to `deleted`.
app::KeyWindowArgs window_args(HWND root, std::vector<std::string>& deleted) {
    app::KeyWindowArgs a;
    a.root = root;
    a.provider = "gemini";
    a.hotkey_label = "Ctrl+Shift+Space";
    a.save_key = [](const std::string&, const std::string&) {};
    a.checker = [](const std::string&, const std::string&) { return std::string(ai::KEY_OK); };
    a.delete_key = [&deleted](const std::string& p) { deleted.push_back(p); };
    a.has_key = [](const std::string&) { return true; };
    return a;
}

class KeyWindowDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = make_root();
        ASSERT_NE(root_, nullptr);
        win_ = std::dynamic_pointer_cast<KeyWindow>(make_key_window(window_args(root_, deleted_)));
        ASSERT_TRUE(win_);
        pump(100);
        hwnd_ = FindWindowW(L"VozariKeyWindow", nullptr);
        ASSERT_NE(hwnd_, nullptr);
    }
    void TearDown() override {
        if (win_) win_->close();
        pump(50);
        if (root_) DestroyWindow(root_);
    }

    // Child controls whose text has a glyph missing in the control's own font.
    std::vector<std::wstring> missing_glyphs() const {
        std::vector<std::wstring> bad;
        for (HWND c = GetWindow(hwnd_, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            const std::wstring text = text_of(c);
            if (text.empty()) continue;
            HDC dc = GetDC(c);
            HGDIOBJ old =
                SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0)));
            std::vector<WORD> glyphs(text.size());
            GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                             GGI_MARK_NONEXISTING_GLYPHS);
            SelectObject(dc, old);
            ReleaseDC(c, dc);
            for (size_t i = 0; i < glyphs.size(); ++i) {
                if (glyphs[i] == 0xFFFF) bad.push_back(text + L" at " + std::to_wstring(i));
            }
        }
        return bad;
    }

    HWND root_ = nullptr;
    HWND hwnd_ = nullptr;
    std::shared_ptr<KeyWindow> win_;
    std::vector<std::string> deleted_;
};

TEST_F(KeyWindowDesktop, EveryTextHasItsGlyphs) {
    for (const std::string provider : {"gemini", "openai"}) {
        win_->select_provider(provider);
        pump(30);
        for (const std::string status :
             {"ok", "ok_limited", "network", "invalid", "no_quota", "other"}) {
            const Message m = result_message(status, "Ctrl+Shift+Space", provider);
            win_->set_status(m.text, m.colour);
            win_->show_billing(status == "no_quota");
            pump(20);
            for (const auto& bad : missing_glyphs()) ADD_FAILURE() << base::narrow(bad);
        }
        for (const char* text : {MSG_EMPTY, MSG_CHECKING, MSG_DEV_MODE, MSG_SAVE_FAILED,
                                 MSG_DELETE_FAILED, MSG_DELETED}) {
            win_->set_status(text, RED);
            pump(20);
            for (const auto& bad : missing_glyphs()) ADD_FAILURE() << base::narrow(bad);
        }
    }
}

TEST_F(KeyWindowDesktop, FieldIsMaskedUntilTheEyeIsPressed) {
    HWND edit = GetDlgItem(hwnd_, ID_EDIT);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(SendMessageW(edit, EM_GETPASSWORDCHAR, 0, 0), 0x2022);
    win_->toggle_show();
    EXPECT_EQ(SendMessageW(edit, EM_GETPASSWORDCHAR, 0, 0), 0);
    win_->toggle_show();
    EXPECT_EQ(SendMessageW(edit, EM_GETPASSWORDCHAR, 0, 0), 0x2022);
}

TEST_F(KeyWindowDesktop, PasteTakesTheClipboardTextAndNothingWithoutText) {
    HWND edit = GetDlgItem(hwnd_, ID_EDIT);
    SetWindowTextW(edit, L"old");
    put_clipboard(nullptr);
    win_->paste_from_clipboard();
    EXPECT_EQ(text_of(edit), L"old");
    const std::wstring line = L"GEMINI_API_KEY=\"AIza-đ\"";
    put_clipboard(&line);
    win_->paste_from_clipboard();
    EXPECT_EQ(text_of(edit), line);
    put_clipboard(nullptr);
}

TEST_F(KeyWindowDesktop, DeleteQuestionIsOwnedByTheWindowAndDefaultsToNo) {
    const DWORD gui_thread = GetCurrentThreadId();
    for (bool answer_no : {true, false}) {
        std::atomic<HWND> owner{nullptr};
        std::atomic<bool> no_is_default{false}, yes_is_default{true}, no_has_focus{false};
        std::atomic<bool> answered{false};
        // Reads the question from another thread, then answers "no" or "yes".
        std::thread answer([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < end) {
                HWND box = FindWindowW(L"#32770", nullptr);
                if (box && IsWindowVisible(box)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    owner = GetWindow(box, GW_OWNER);
                    auto is_default = [box](int id) {
                        return (GetWindowLongPtrW(GetDlgItem(box, id), GWL_STYLE) & 0xF) ==
                               BS_DEFPUSHBUTTON;
                    };
                    no_is_default = is_default(IDNO);
                    yes_is_default = is_default(IDYES);
                    GUITHREADINFO info{};
                    info.cbSize = sizeof info;
                    no_has_focus = GetGUIThreadInfo(gui_thread, &info) &&
                                   info.hwndFocus == GetDlgItem(box, IDNO);
                    PostMessageW(box, WM_COMMAND, answer_no ? IDNO : IDYES, 0);
                    answered = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        win_->delete_key();
        answer.join();
        ASSERT_TRUE(answered);
        EXPECT_EQ(owner.load(), hwnd_);
        EXPECT_TRUE(no_is_default);
        EXPECT_FALSE(yes_is_default);
        EXPECT_TRUE(no_has_focus);
        if (answer_no) {
            EXPECT_TRUE(deleted_.empty());
        } else {
            EXPECT_EQ(deleted_, std::vector<std::string>{"gemini"});
            EXPECT_EQ(win_->status_text(), MSG_DELETED);
        }
    }
}

TEST_F(KeyWindowDesktop, TaskbarButtonFixedSizeAndOwner) {
    EXPECT_EQ(GetWindow(hwnd_, GW_OWNER), root_);
    const LONG_PTR ex = GetWindowLongPtrW(hwnd_, GWL_EXSTYLE);
    const LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
    EXPECT_TRUE(ex & WS_EX_APPWINDOW);
    EXPECT_FALSE(style & WS_THICKFRAME);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_TRUE(IsWindowVisible(hwnd_));
    EXPECT_EQ(text_of(hwnd_), L"Vozar\u00ed");
    win_->close();
    pump(50);
    EXPECT_FALSE(IsWindow(hwnd_));
    EXPECT_TRUE(win_->closed());
}

// Moved to a denser monitor, the window takes every control's font, the eye and its own size at
// the new density, and goes where the system suggests.
TEST_F(KeyWindowDesktop, ADpiChangeRescalesEveryControlAndTheWindow) {
    constexpr UINT WM_DPICHANGED_ = 0x02E0;
    constexpr int ID_EYE = 110;
    RECT before{};
    GetClientRect(hwnd_, &before);
    RECT suggested{40, 30, 40 + 700, 30 + 900};
    SendMessageW(hwnd_, WM_DPICHANGED_, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    pump(50);
    int children = 0;
    for (HWND c = GetWindow(hwnd_, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT), ++children) {
        LOGFONTW lf{};
        ASSERT_NE(
            GetObjectW(reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0)), sizeof lf, &lf),
            0);
        // 10, 11 and 18 points are 20, 22 and 36 pixels at 144 dpi (13, 15 and 24 at 96).
        EXPECT_TRUE(lf.lfHeight == -20 || lf.lfHeight == -22 || lf.lfHeight == -36)
            << "control " << GetDlgCtrlID(c) << " has a font of " << lf.lfHeight << " pixels";
    }
    EXPECT_EQ(children, 17);
    RECT eye{};
    GetWindowRect(GetDlgItem(hwnd_, ID_EYE), &eye);
    EXPECT_EQ(eye.right - eye.left, 54);  // 20 and 8 on each side, at 1.5
    RECT after{};
    GetClientRect(hwnd_, &after);
    EXPECT_GT(after.right, before.right * 4 / 3);
    EXPECT_GT(after.bottom, before.bottom * 4 / 3);
    RECT placed{};
    GetWindowRect(hwnd_, &placed);
    EXPECT_EQ(placed.left, 40);
    EXPECT_EQ(placed.top, 30);
}

// While it is installed, the system refuses to make any control of a key window on this thread,
// as it does when the desktop runs out of window handles.
class RefusedControls {
  public:
    RefusedControls()
        : hook_(SetWindowsHookExW(WH_CBT, &RefusedControls::hook, nullptr, GetCurrentThreadId())) {}
    ~RefusedControls() {
        if (hook_) UnhookWindowsHookEx(hook_);
    }
    RefusedControls(const RefusedControls&) = delete;
    RefusedControls& operator=(const RefusedControls&) = delete;
    bool installed() const { return hook_ != nullptr; }

  private:
    static LRESULT CALLBACK hook(int code, WPARAM wparam, LPARAM lparam) {
        if (code == HCBT_CREATEWND) {
            const HWND parent = reinterpret_cast<const CBT_CREATEWNDW*>(lparam)->lpcs->hwndParent;
            wchar_t name[32] = {};
            if (parent && GetClassNameW(parent, name, 32) &&
                std::wstring(name) == L"VozariKeyWindow") {
                return 1;  // refused
            }
        }
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }
    HHOOK hook_;
};

// A window that fails half made reports the failure and leaves nothing behind: no window whose
// messages would reach the object that failed. The next one is made as usual.
TEST(KeyWindowDesktopMaking, AWindowThatFailsHalfMadeIsNotLeftBehind) {
    const HWND root = make_root();
    ASSERT_NE(root, nullptr);
    std::vector<std::string> deleted;
    {
        RefusedControls refused;
        ASSERT_TRUE(refused.installed()) << GetLastError();
        EXPECT_THROW(make_key_window(window_args(root, deleted)), std::system_error);
    }
    pump(50);
    const HWND left = FindWindowW(L"VozariKeyWindow", nullptr);
    EXPECT_EQ(left, nullptr) << "a window of the failed object is left";
    if (left) {
        SetWindowLongPtrW(left, GWLP_USERDATA, 0);  // its object is gone
        DestroyWindow(left);
    }
    const auto next =
        std::dynamic_pointer_cast<KeyWindow>(make_key_window(window_args(root, deleted)));
    ASSERT_TRUE(next);
    pump(50);
    EXPECT_NE(FindWindowW(L"VozariKeyWindow", nullptr), nullptr);
    next->close();
    pump(50);
    EXPECT_EQ(FindWindowW(L"VozariKeyWindow", nullptr), nullptr);
    DestroyWindow(root);
}

}  // namespace
}  // namespace kalvoora::keywindow
