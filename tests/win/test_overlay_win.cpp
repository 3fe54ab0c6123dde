// The overlay on the real Windows message loop and its hidden window.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kalvoora/overlay.h"

namespace kalvoora::overlay {
namespace {

using namespace std::chrono;

// Ends run() after `limit` even if the loop misbehaves, so that no test can hang.
void quit_after(Overlay& overlay, steady_clock::duration limit, bool& timed_out) {
    const auto started = steady_clock::now();
    overlay.on_tick = [&overlay, started, limit, &timed_out] {
        if (!timed_out && steady_clock::now() - started > limit) {
            timed_out = true;
            overlay.quit();
        }
    };
    overlay.next_check = [] { return 0.5; };  // also with nothing shown
}

TEST(OverlayWin, RootIsAHiddenWindowOfTheGuiThreadThatQuitDestroys) {
    HWND root = nullptr;
    {
        Overlay overlay;
        root = static_cast<HWND>(overlay.root());
        ASSERT_NE(root, nullptr);
        EXPECT_TRUE(IsWindow(root));
        EXPECT_FALSE(IsWindowVisible(root));
        EXPECT_EQ(GetWindowThreadProcessId(root, nullptr), GetCurrentThreadId());
        wchar_t title[32] = {};
        GetWindowTextW(root, title, 32);
        EXPECT_EQ(std::wstring(title), L"Vozarí");
        EXPECT_TRUE(GetWindowLongPtrW(root, GWL_EXSTYLE) & WS_EX_NOACTIVATE);

        bool timed_out = false;
        quit_after(overlay, seconds(10), timed_out);
        overlay.quit();
        overlay.run();
        EXPECT_FALSE(timed_out);
        EXPECT_FALSE(IsWindow(root));
    }
}

TEST(OverlayWin, PostedCallsRunInOrderOnTheGuiThreadAndQuitEndsTheLoop) {
    Overlay overlay;
    bool timed_out = false;
    quit_after(overlay, seconds(20), timed_out);
    const DWORD gui = GetCurrentThreadId();
    std::vector<int> seen;
    int off_thread = 0;
    bool after_quit = false;
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            overlay.call([&, i] {
                if (GetCurrentThreadId() != gui) ++off_thread;
                seen.push_back(i);
            });
            if (i == 150) overlay.post("processing");
        }
        overlay.quit();
        overlay.call([&] { after_quit = true; });
    });
    overlay.run();
    writer.join();
    ASSERT_FALSE(timed_out);
    ASSERT_EQ(seen.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(off_thread, 0);
    EXPECT_FALSE(after_quit);
    EXPECT_EQ(overlay.state(), "processing");
}

// While a pill is shown the timer on the hidden window keeps ticking, one 40 ms one-shot timer
// after another.
TEST(OverlayWin, TicksComeFromTheMessageLoop) {
    Overlay overlay;
    overlay.post("processing");
    bool timed_out = false;
    int ticks = 0;
    const auto started = steady_clock::now();
    steady_clock::duration until_ten{};
    overlay.on_tick = [&] {
        if (++ticks == 10) {
            until_ten = steady_clock::now() - started;
            overlay.quit();
        }
        if (steady_clock::now() - started > seconds(10) && !timed_out) {
            timed_out = true;
            overlay.quit();
        }
    };
    overlay.run();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(ticks, 10);
    // Ten one-shot 40 ms timers cannot come sooner than 400 ms.
    EXPECT_GE(duration_cast<milliseconds>(until_ten).count(), 390);
}

// One loop that runs one queued call and quits; true when the call ran before the loop ended.
bool one_call_loop() {
    Overlay overlay;
    bool timed_out = false;
    quit_after(overlay, seconds(10), timed_out);
    bool ran = false;
    overlay.call([&] { ran = true; });
    overlay.quit();
    overlay.run();
    EXPECT_FALSE(timed_out);
    return ran;
}

// Loops one after another on the same thread run normally: an overlay that quit, or one that
// never ran, leaves no quit message behind that would end the next loop before its first tick.
TEST(OverlayWin, LaterLoopsOnTheSameThreadRunNormally) {
    EXPECT_TRUE(one_call_loop());
    EXPECT_TRUE(one_call_loop());
    { Overlay unused; }
    EXPECT_TRUE(one_call_loop());
}

// Wakes asked for from another thread while the GUI thread is busy arrive as one message, and
// their handler runs on the GUI thread: posts at any rate never fill the thread's queue.
TEST(OverlayWin, WakesFromAnotherThreadAreOneMessageHandledOnTheGuiThread) {
    auto loop = make_event_loop();
    const DWORD gui = GetCurrentThreadId();
    int handled = 0;
    DWORD handled_on = 0;
    loop->set_wake_handler([&] {
        ++handled;
        handled_on = GetCurrentThreadId();
    });
    std::thread waker([&] {
        for (int i = 0; i < 100; ++i) loop->wake();
    });
    waker.join();
    loop->schedule(0.3, [&] { loop->stop(); });
    loop->run();
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(handled_on, gui);
}

}  // namespace
}  // namespace kalvoora::overlay
