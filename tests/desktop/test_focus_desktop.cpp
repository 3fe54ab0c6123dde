// The foreground tracker and the window styles on the real system under Wine: the focus given
// back to the remembered window (also while that window's thread is slow to take it), and a
// no-activate window that leaves the focus alone.
#include "kalvoora/focus.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "kalvoora/base.h"
#include "kalvoora/paste.h"
#include "target_windows.h"

namespace kalvoora::focus {
namespace {

using testing::bring_to_front;
using testing::EditWindow;
using testing::input_reaches;
using testing::Notepad;
using testing::wait_until;
using testing::window_text;
using namespace std::chrono_literals;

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
    ForegroundTracker tracker{system_windows(), system_foreground_events()};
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
    paste::paste_text("chờ cửa sổ nhận focus", app::PasteOptions{});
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
}  // namespace kalvoora::focus
