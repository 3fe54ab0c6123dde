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
using testing::FakeForegroundEvents;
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
        FakeForegroundEvents events;
        ForegroundTracker tracker(windows, events);
        EXPECT_EQ(tracker.foreground_is_shell_or_self(), c.shell_or_self) << c.class_name;
    }
    FakeWindows none;
    EXPECT_TRUE(foreground_is_shell_or_self(none));
}

// Windows that are there but not really in front, and the shell's own surfaces of newer Windows
// versions: Start, Search and task view are not targets, and a real app that uses the same
// window class is. A window not shown is never remembered, though in front it is still taken as
// the target (Wine puts a starting program in front a moment before it shows it).
TEST(ShellOrSelf, HiddenCloakedAndShellSurfacesAreNoTargets) {
    const struct {
        const char* name;
        std::string class_name;
        std::string image;  // the program's path
        bool visible;
        bool cloaked;
        bool shell_or_self;
        bool remembered;
    } cases[] = {
        {"an editor", "Notepad", "C:\\Windows\\notepad.exe", true, false, false, true},
        {"not shown", "Notepad", "C:\\Windows\\notepad.exe", false, false, false, false},
        {"cloaked", "Notepad", "C:\\Windows\\notepad.exe", true, true, true, false},
        {"Start", "Windows.UI.Core.CoreWindow",
         "C:\\Windows\\SystemApps\\Microsoft.Windows.StartMenuExperienceHost_cw5n1h2txyewy\\"
         "StartMenuExperienceHost.exe",
         true, false, true, false},
        {"Search (11)", "Windows.UI.Core.CoreWindow", "C:\\Windows\\SystemApps\\x\\SearchHost.exe",
         true, false, true, false},
        {"Search (10)", "Windows.UI.Core.CoreWindow", "C:\\Windows\\SystemApps\\x\\SearchApp.exe",
         true, false, true, false},
        {"Cortana", "Windows.UI.Core.CoreWindow", "C:\\Windows\\SystemApps\\x\\SearchUI.exe", true,
         false, true, false},
        {"action centre", "Windows.UI.Core.CoreWindow",
         "C:\\Windows\\SystemApps\\x\\ShellExperienceHost.exe", true, false, true, false},
        {"a modern app", "Windows.UI.Core.CoreWindow",
         "C:\\Program Files\\WindowsApps\\x\\Calc.exe", true, false, false, true},
        {"path unreadable", "Windows.UI.Core.CoreWindow", "", true, false, false, true},
        {"task view", "MultitaskingViewFrame", "C:\\Windows\\explorer.exe", true, false, true,
         false},
        {"task view (11)", "XamlExplorerHostIslandWindow", "C:\\Windows\\explorer.exe", true, false,
         true, false},
        {"hand-over", "ForegroundStaging", "C:\\Windows\\explorer.exe", true, false, true, false},
    };
    for (const auto& c : cases) {
        FakeWindows windows;
        void* window = windows.add(OTHER, c.class_name);
        if (!c.image.empty()) windows.image_paths[OTHER] = c.image;
        windows.set_shown(window, c.visible, c.cloaked);
        windows.set_foreground(window);
        EXPECT_EQ(foreground_is_shell_or_self(windows), c.shell_or_self) << c.name;
        FakeForegroundEvents events;
        ForegroundTracker tracker(windows, events);
        EXPECT_EQ(tracker.foreground_is_shell_or_self(), c.shell_or_self) << c.name;
        tracker.sample();
        EXPECT_EQ(tracker.last(), c.remembered ? window : nullptr) << c.name;
    }
}

TEST(ImageName, TheProgramsFileNameInLowerCase) {
    FakeWindows windows;
    void* window = windows.add(OTHER, "PuTTY");
    const struct {
        std::string path;
        std::string name;
    } cases[] = {
        {"C:\\Program Files\\PuTTY\\PUTTY.EXE", "putty.exe"},
        {"Z:\\tmp\\build\\slowpaste.exe", "slowpaste.exe"},
        {"/usr/bin/KiTTY.exe", "kitty.exe"},
        {"mintty.exe", "mintty.exe"},
        {"", ""},
    };
    for (const auto& c : cases) {
        windows.image_paths[OTHER] = c.path;
        EXPECT_EQ(image_name(windows, window), c.name) << c.path;
    }
    EXPECT_EQ(image_name(windows, nullptr), "");
}

// A user who opened Start and then clicked the tray icon to dictate: the words go back to the
// window used before Start.
TEST(TrackerRules, StartBetweenTheEditorAndTheTrayLeavesTheEditorRemembered) {
    FakeWindows windows;
    FakeClock clock;
    FakeForegroundEvents events;
    ForegroundTracker tracker{windows, events, TrackerTiming{clock.sleeper()}};
    void* editor = windows.add(OTHER, "Notepad");
    void* start = windows.add(OTHER + 1, "Windows.UI.Core.CoreWindow");
    windows.image_paths[OTHER + 1] = "C:\\Windows\\SystemApps\\StartMenuExperienceHost.exe";
    void* tray = windows.add(OTHER + 2, "Shell_TrayWnd");
    for (void* w : {editor, start, tray}) {
        windows.set_foreground(w);
        tracker.sample();
    }
    EXPECT_TRUE(tracker.foreground_is_shell_or_self());
    tracker.restore_focus();
    EXPECT_EQ(windows.focus_moves(), std::vector<void*>{editor});
}

struct Tracking : ::testing::Test {
    FakeWindows windows;
    FakeForegroundEvents events;
    FakeClock clock;
    ForegroundTracker tracker{windows, events, TrackerTiming{clock.sleeper()}};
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

// A sample that finds the remembered window in front looks no further: the rules could only
// leave the memory as it is. Where sampling is all there is, each look costs the idle program
// wake-ups. Any other window in front is looked at as before, every time.
TEST_F(Tracking, ASampleOfTheRememberedWindowLooksNoFurther) {
    windows.set_foreground(editor);
    tracker.sample();
    ASSERT_EQ(tracker.last(), editor);
    int looks = windows.looks;
    for (int i = 0; i < 3; ++i) tracker.sample();
    EXPECT_EQ(windows.looks, looks);
    for (void* other : {taskbar, taskbar, own}) {
        windows.set_foreground(other);
        tracker.sample();
        EXPECT_GT(windows.looks, looks) << "another window is looked at";
        looks = windows.looks;
        EXPECT_EQ(tracker.last(), editor);
    }
    windows.set_foreground(browser);
    tracker.sample();
    EXPECT_EQ(tracker.last(), browser);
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
        ForegroundTracker t{windows, events, TrackerTiming{clock.sleeper()}};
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

constexpr double FOREVER = ForegroundEvents::FOREVER;
constexpr double SAMPLE = ForegroundTracker::FALLBACK_SAMPLE_SECONDS;

// The thread follows the system's foreground events: it samples the window already in front,
// samples once a second only until the first event shows that the hook works, and then sleeps
// until the next event. Each event counts by its own window, so a window visited for a moment
// before a shell window came to the front is the one remembered.
TEST(TrackerThread, FollowsTheForegroundEventsAndSleepsBetweenThem) {
    FakeWindows windows;
    void* editor = windows.add(OTHER, "Notepad");
    void* browser = windows.add(OTHER + 1, "Chrome_WidgetWin_1");
    void* mail = windows.add(OTHER + 2, "rctrl_renwnd32");
    void* gone = windows.add(OTHER + 3, "Notepad");
    void* taskbar = windows.add(OTHER + 4, "Shell_TrayWnd");
    void* own = windows.add(FakeWindows::OWN_PID, "VozariOverlayLoop");
    void* menu = windows.add(FakeWindows::OWN_PID, "#32768");
    windows.close(gone);
    windows.set_foreground(editor);
    FakeForegroundEvents events;
    ForegroundTracker tracker(windows, events);
    tracker.start();

    ASSERT_TRUE(events.settled_in_wait(1));
    EXPECT_TRUE(events.queue_made());
    EXPECT_EQ(tracker.last(), editor) << "the window in front at the start";
    events.elapse();  // no event yet: the next sample comes a second later
    ASSERT_TRUE(events.settled_in_wait(2));

    events.deliver({browser});
    events.elapse();
    ASSERT_TRUE(events.settled_in_wait(3));
    EXPECT_EQ(tracker.last(), browser);
    windows.set_foreground(editor);  // unseen: nothing samples any more

    const struct {
        std::initializer_list<void*> fronts;
        void* last;
    } steps[] = {
        {{editor}, editor},
        {{mail, taskbar}, mail},  // a moment in mail, then the taskbar
        {{own, menu, nullptr}, mail},
        {{gone}, mail},  // closed before its event was handled
        {{browser}, browser},
    };
    for (const auto& step : steps) {
        events.deliver(step.fronts);
        ASSERT_TRUE(events.settled_in_wait(3));
        EXPECT_EQ(tracker.last(), step.last);
    }
    EXPECT_EQ(events.waits(), (std::vector<double>{SAMPLE, SAMPLE, FOREVER}));

    tracker.stop();
    tracker.stop();  // once only: the thread's id may belong to another thread by then
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events.unhooks() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(events.hooks(), 1);
    EXPECT_EQ(events.unhooks(), 1);
    EXPECT_EQ(events.quits(), std::vector<unsigned long>{FakeForegroundEvents::THREAD_ID});
}

// Where the hook is refused, or accepted but no event ever comes (Wine sends none), the thread
// samples the foreground once a second, as long as it runs; a failed sample changes nothing.
TEST(TrackerThread, WithoutEventsItSamplesEverySecondAndIgnoresFailures) {
    for (const bool accepted : {false, true}) {
        FakeWindows windows;
        void* first = windows.add(OTHER, "Notepad");
        void* second = windows.add(OTHER + 1, "Notepad");
        void* taskbar = windows.add(OTHER + 2, "Shell_TrayWnd");
        windows.set_foreground(first);
        windows.failing_foreground_calls = 1;  // the sample at the start fails
        FakeForegroundEvents events;
        events.hook_accepted = accepted;
        ForegroundTracker tracker(windows, events);
        tracker.start();

        ASSERT_TRUE(events.settled_in_wait(1));
        EXPECT_EQ(tracker.last(), nullptr) << accepted;
        const struct {
            void* front;
            void* last;
        } samples[] = {{first, first}, {second, second}, {taskbar, second}};
        std::size_t n = 1;
        for (const auto& sample : samples) {
            windows.set_foreground(sample.front);
            events.elapse();
            ASSERT_TRUE(events.settled_in_wait(++n)) << accepted;
            EXPECT_EQ(tracker.last(), sample.last) << accepted;
        }
        EXPECT_EQ(events.waits(), std::vector<double>(4, SAMPLE)) << accepted;
        tracker.stop();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (accepted && events.unhooks() == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(events.unhooks(), accepted ? 1 : 0) << "only a hook that was set is removed";
    }
}

// Events about our own windows alone (the tray's menu coming to the front) do not show that the
// hook sees other programs: the thread goes on sampling, and a window the user went to
// meanwhile is still remembered.
TEST(TrackerThread, EventsAboutOwnWindowsAloneKeepTheSampling) {
    FakeWindows windows;
    void* editor = windows.add(OTHER, "Notepad");
    void* own = windows.add(FakeWindows::OWN_PID, "kalvo_ora");
    void* menu = windows.add(FakeWindows::OWN_PID, "#32768");
    windows.set_foreground(own);
    FakeForegroundEvents events;
    ForegroundTracker tracker(windows, events);
    tracker.start();
    ASSERT_TRUE(events.settled_in_wait(1));
    events.deliver({own, menu});
    ASSERT_TRUE(events.settled_in_wait(1));
    windows.set_foreground(editor);  // no event for it, as under Wine
    events.elapse();
    ASSERT_TRUE(events.settled_in_wait(2));
    EXPECT_EQ(tracker.last(), editor);
    EXPECT_EQ(events.waits(), (std::vector<double>{SAMPLE, SAMPLE}));
    tracker.stop();
}

TEST(TrackerThread, StoppedBeforeItRunsItEndsAtOnceWithoutAHook) {
    FakeWindows windows;
    FakeForegroundEvents events;
    {
        ForegroundTracker tracker(windows, events);
        tracker.stop();
        tracker.start();
    }  // joined: the thread saw the halt as soon as its queue existed
    EXPECT_EQ(events.hooks(), 0);
    EXPECT_TRUE(events.waits().empty());
    EXPECT_TRUE(events.quits().empty()) << "nothing to tell a thread that had no queue yet";
}

}  // namespace
}  // namespace kalvoora::focus
