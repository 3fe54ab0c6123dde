// Which foreground windows count as paste targets, the tracker's samples and its thread, and
// giving the focus back, over fake windows and a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalvoora/focus.h"
#include "tests/unit/fake_focus.h"

namespace kalvoora::focus {
namespace {

using testing::FakeClock;
using testing::FakeWindows;

constexpr unsigned long OTHER = 300;

TEST(ShellOrSelf, OnlyAnotherProgramsOrdinaryWindowIsATarget) {
    const struct {
        unsigned long pid;
        std::string class_name;
        bool shell_or_self;
    } cases[] = {
        {OTHER, "Progman", true},
        {OTHER, "WorkerW", true},
        {OTHER, "Shell_TrayWnd", true},
        {OTHER, "Shell_SecondaryTrayWnd", true},
        {OTHER, "NotifyIconOverflowWindow", true},
        {OTHER, "TopLevelWindowForOverflowXamlIsland", true},
        {OTHER, "#32768", true},
        {OTHER, "#32769", true},
        {OTHER, "__winex11_standalone_tray", true},
        {FakeWindows::OWN_PID, "VozariOverlayLoop", true},
        {OTHER, "Notepad", false},
        {OTHER, "progman", false},  // class names are compared exactly
        {OTHER, "", false},         // the class could not be read
    };
    for (const auto& c : cases) {
        FakeWindows windows;
        windows.set_foreground(windows.add(c.pid, c.class_name));
        EXPECT_EQ(foreground_is_shell_or_self(windows), c.shell_or_self) << c.class_name;
        ForegroundTracker tracker(windows);
        EXPECT_EQ(tracker.foreground_is_shell_or_self(), c.shell_or_self) << c.class_name;
    }
    FakeWindows none;
    EXPECT_TRUE(foreground_is_shell_or_self(none));
}

struct Tracking : ::testing::Test {
    FakeWindows windows;
    FakeClock clock;
    ForegroundTracker tracker{windows, TrackerTiming{{}, clock.sleeper()}};
    void* editor = windows.add(OTHER, "Notepad");
    void* browser = windows.add(OTHER + 1, "Chrome_WidgetWin_1");
    void* taskbar = windows.add(OTHER + 2, "Shell_TrayWnd");
    void* menu = windows.add(FakeWindows::OWN_PID, "#32768");
    void* own = windows.add(FakeWindows::OWN_PID, "VozariOverlayLoop");
};

TEST_F(Tracking, RemembersTheLastOtherProgramsWindowThroughShellAndOwnWindows) {
    const struct {
        void* foreground;
        void* last;
    } steps[] = {
        {nullptr, nullptr}, {taskbar, nullptr}, {editor, editor}, {taskbar, editor},
        {own, editor},      {nullptr, editor},  {menu, editor},   {browser, browser},
    };
    for (const auto& s : steps) {
        windows.set_foreground(s.foreground);
        tracker.sample();
        EXPECT_EQ(tracker.last(), s.last);
    }
}

TEST_F(Tracking, RestoreFocusMovesOnlyToARememberedLiveWindowNotInFront) {
    // Nothing remembered yet: nothing happens.
    windows.set_foreground(own);
    tracker.restore_focus();
    EXPECT_TRUE(windows.focus_moves().empty());

    windows.set_foreground(editor);
    tracker.sample();
    // Already in front: no move and no wait.
    tracker.restore_focus();
    EXPECT_TRUE(windows.focus_moves().empty());
    EXPECT_TRUE(clock.sleeps().empty());

    // The tray menu took the focus: back to the editor, then 0.15 s for it to settle.
    windows.set_foreground(menu);
    tracker.restore_focus();
    EXPECT_EQ(windows.focus_moves(), std::vector<void*>{editor});
    EXPECT_EQ(clock.sleeps(), std::vector<double>{0.15});
    EXPECT_TRUE(!tracker.foreground_is_shell_or_self());

    // The editor was closed meanwhile: the focus stays where it is.
    windows.set_foreground(own);
    windows.close(editor);
    tracker.restore_focus();
    EXPECT_EQ(windows.focus_moves().size(), 1u);
    EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(Tracking, RestoreFocusWaitsUntilTheMovedFocusArrivesWithinABound) {
    const struct {
        int lag;            // looks at the foreground before the move shows; -1: refused
        void* meanwhile;    // a window the user brought to the front during the wait
        std::size_t polls;  // waits of 20 ms before the settle wait
    } cases[] = {
        {0, nullptr, 0},     // arrives at once
        {3, nullptr, 3},     // a busy editor
        {-1, nullptr, 100},  // refused: 2 s at most, then the paste goes anyway
        {-1, browser, 0},    // another program came to the front: no wait
    };
    for (const auto& c : cases) {
        FakeClock clock;
        ForegroundTracker t{windows, TrackerTiming{{}, clock.sleeper()}};
        windows.set_foreground(editor);
        t.sample();
        windows.set_foreground(c.meanwhile ? c.meanwhile : menu);
        windows.activation_lag = c.lag;
        t.restore_focus();
        std::vector<double> expected(c.polls, 0.02);
        expected.push_back(0.15);
        EXPECT_EQ(clock.sleeps(), expected) << "lag " << c.lag;
        EXPECT_EQ(windows.GetForegroundWindow(),
                  c.meanwhile ? c.meanwhile : (c.lag < 0 ? menu : editor))
            << "lag " << c.lag;
    }
    windows.activation_lag = 0;
}

TEST(TrackerThread, SamplesAfterEachQuarterSecondIgnoresFailuresAndEndsOnStop) {
    FakeWindows windows;
    void* first = windows.add(OTHER, "Notepad");
    void* second = windows.add(OTHER + 1, "Notepad");
    windows.set_foreground(first);
    windows.failing_foreground_calls = 1;  // the first sample fails

    std::mutex lock;
    std::vector<double> pauses;
    std::vector<void*> seen;  // `last` at the start of each pause
    TrackerTiming timing;
    ForegroundTracker* self = nullptr;
    timing.pause = [&](double seconds, const std::function<bool()>& halted) {
        std::size_t n;
        {
            std::lock_guard<std::mutex> g(lock);
            pauses.push_back(seconds);
            seen.push_back(self->last());
            n = pauses.size();
        }
        if (n == 3) windows.set_foreground(second);
        if (n < 5) return halted();
        // Then wait (bounded) for stop() like the real pause does.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!halted() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return halted();
    };
    auto tracker = std::make_unique<ForegroundTracker>(windows, timing);
    self = tracker.get();
    tracker->start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (pauses.size() >= 5 || std::chrono::steady_clock::now() > until) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    tracker->stop();
    tracker.reset();  // joins the thread, which ends at its pause once halted

    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(pauses, std::vector<double>(5, 0.25));
    // Pause 1, failed sample, pause 2, sample: first, pause 3 (second comes to the front),
    // sample: second, pause 4, sample, pause 5.
    EXPECT_EQ(seen, (std::vector<void*>{nullptr, nullptr, first, second, second}));
}

TEST(TrackerThread, TheRealPauseEndsAtOnceWhenStopped) {
    FakeWindows windows;
    void* editor = windows.add(OTHER, "Notepad");
    windows.set_foreground(editor);
    ForegroundTracker tracker(windows);
    tracker.start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tracker.last() == nullptr && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(tracker.last(), editor);
    tracker.stop();  // the destructor then joins the thread
}

}  // namespace
}  // namespace kalvoora::focus
