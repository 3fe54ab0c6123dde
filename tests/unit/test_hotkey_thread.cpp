// The hotkey thread against an in-memory message queue and keyboard, on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "fake_hotkeys.h"
#include "kalvoora/hotkey.h"
#include "kalvoora/presslogic.h"
#include "test_support.h"

namespace kalvoora::hotkey {
namespace {

using kalvoora::testing::FakeHotkeyQueue;
using kalvoora::testing::LogCapture;
using kalvoora::testing::ManualClock;
using kalvoora::testing::wait_until;
using logsetup::Level;

// By the Windows values, Control is 2 and Shift is 4, so the chord is 6.
constexpr unsigned CTRL_SHIFT = MODIFIER_CONTROL | MODIFIER_SHIFT;
constexpr unsigned SPACE = 32;
// The fake queue logs a registration as "register", the id, the modifiers and the key code. The
// main hotkey has id 1, and its modifiers are 6 plus the no-repeat flag 16384, so this reads
// "register 1 16390 32".
const std::string REGISTER_MAIN =
    "register 1 " + std::to_string(CTRL_SHIFT | MODIFIER_NOREPEAT) + " 32";

// One hotkey thread on the fake queue, with handlers that count and record.
struct Rig {
    FakeHotkeyQueue queue;
    ManualClock clock;
    LogCapture logs;
    // Atomic because the handlers run off the test's thread while the test polls the counts.
    std::atomic<int> presses{0};
    std::atomic<int> escs{0};
    // Guards releases: the test must not read the vector while a handler is appending to it.
    std::mutex lock;
    std::vector<double> releases;
    // It has no lock of its own, so a test sets it before calling press(): the handler then cannot
    // run while it is being assigned.
    std::function<void()> press_body;  // runs inside on_hotkey
    // Declared last so that it is destroyed first, while the queue, the clock and the fields its
    // handlers write to still exist.
    std::unique_ptr<HotkeyThread> thread;

    explicit Rig(bool default_key_test = false, StartThread start_thread = {}) {
        // The wait between two key polls becomes a real sleep of 1 ms that leaves the manual clock
        // alone. Hold times therefore depend only on where the test sets the clock, not on how
        // fast the machine runs.
        HotkeySeams seams{&queue, clock.fn(),
                          [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                          std::move(start_thread)};
        std::function<bool()> key_is_down;
        // This test looks at Space whatever the current hotkey is. With default_key_test the
        // function stays empty, and the thread falls back on its own test, which follows a changed
        // hotkey.
        if (!default_key_test) key_is_down = [this] { return queue.GetAsyncKeyState(SPACE) != 0; };
        thread = std::make_unique<HotkeyThread>(
            CTRL_SHIFT, SPACE,
            [this] {
                // Counted before press_body runs, so a press whose body throws is counted too, and
                // seeing the count rise does not mean that the handler has returned.
                ++presses;
                if (press_body) press_body();
            },
            [this] { ++escs; },
            [this](double held) {
                std::lock_guard<std::mutex> g(lock);
                releases.push_back(held);
            },
            key_is_down, seams);
    }
    // Kept apart from the constructor because ASSERT_TRUE needs a function returning void, and so
    // that a test can take keys or call change() before the thread runs.
    void start() {
        thread->start();
        ASSERT_TRUE(thread->wait_ready(10));
    }
    // Returns a copy made under the lock, so the caller can index it while handlers go on
    // appending.
    std::vector<double> released() {
        std::lock_guard<std::mutex> g(lock);
        return releases;
    }
    bool wait_released(size_t n) {
        return wait_until([&] { return released().size() >= n; });
    }
    // A press of the hotkey with the key going down first, as the system reports it.
    void press() {
        // With the key still up, the release watcher could see it as released at its first poll
        // and report a hold of almost nothing.
        queue.set_down(SPACE, true);
        queue.press_hotkey();
    }
};

TEST(HotkeyThread, StartRegistersTheMainHotkeyWithoutRepeatAndStopRemovesEverything) {
    Rig rig;
    rig.start();
    EXPECT_TRUE(rig.thread->registered());
    EXPECT_FALSE(rig.thread->error().has_value());
    rig.thread->esc_on();
    // esc_on() only posts a message; the registration happens when the loop handles it, so the
    // state is read once the queue is idle.
    ASSERT_TRUE(rig.queue.wait_idle());
    EXPECT_TRUE(rig.thread->esc_registered());
    rig.thread->stop();
    // The main hotkey is the last one removed, so once registered() turns false the whole shutdown
    // is in the call list.
    ASSERT_TRUE(wait_until([&] { return !rig.thread->registered(); }));
    const std::vector<std::string> calls = rig.queue.calls();
    // The peek comes first because on Windows a thread has no message queue to post to until it
    // makes such a call. Message 32769 is what esc_on() posts and 18 is the quit message. Esc, key
    // 27 with only the no-repeat flag, has id 2 and is removed before the main hotkey.
    const std::vector<std::string> expected = {
        "peek",    REGISTER_MAIN,  "post 32769",  "register 2 16384 27",
        "post 18", "unregister 2", "unregister 1"};
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(rig.thread->esc_registered());
}

TEST(HotkeyThread, EscIsRegisteredOnlyBetweenOnAndOffAndReachesItsHandler) {
    Rig rig;
    rig.start();
    rig.queue.clear_calls();
    // Repeated calls change nothing; unknown messages are ignored.
    for (unsigned m : {MSG_ESC_OFF, MSG_ESC_ON, MSG_ESC_ON, 0x9999u, MSG_ESC_OFF, MSG_ESC_OFF}) {
        // Only two of the six messages lead to a call: the first ON registers and the OFF after
        // 0x9999 unregisters. deliver() itself adds no "post" entry, so the call list holds just
        // those two.
        rig.queue.deliver(m, 0);
    }
    // The message is routed by its id alone: Esc is already unregistered by now, yet its handler
    // runs once and the main press handler does not.
    rig.queue.press_hotkey(ID_ESC);
    ASSERT_TRUE(rig.queue.wait_idle());
    EXPECT_EQ(rig.queue.calls(), (std::vector<std::string>{"register 2 16384 27", "unregister 2"}));
    EXPECT_EQ(rig.escs.load(), 1);
    EXPECT_EQ(rig.presses.load(), 0);
}

TEST(HotkeyThread, EscThatCannotBeRegisteredIsAWarningAndLeavesEscOff) {
    Rig rig;
    // Taken with modifiers 0 although the thread asks with the no-repeat flag: the flag plays no
    // part in whether two hotkeys collide. The refusal is Windows error 1409, hotkey already
    // registered.
    rig.queue.take(0, VK_ESCAPE_CODE);
    rig.start();
    rig.thread->esc_on();
    ASSERT_TRUE(rig.queue.wait_idle());
    EXPECT_FALSE(rig.thread->esc_registered());
    EXPECT_TRUE(rig.logs.has(Level::warning, "Khong dang ky duoc phim Esc (loi 1409)"));
}

TEST(HotkeyThread, TakenHotkeyAtStartIsReportedAndTheLoopStillRuns) {
    Rig rig;
    rig.queue.take(CTRL_SHIFT, SPACE);
    // A refused hotkey does not hold up readiness: wait_ready() inside start() still succeeds, and
    // the failure is read from error().
    rig.start();
    EXPECT_FALSE(rig.thread->registered());
    EXPECT_EQ(rig.thread->error(), std::optional<unsigned long>(1409));
    rig.thread->esc_on();
    ASSERT_TRUE(rig.queue.wait_idle());
    EXPECT_TRUE(rig.thread->esc_registered());
    rig.thread->stop();
    // registered() was false from the start and would prove nothing here, so the end of the loop
    // is seen by Esc going off.
    ASSERT_TRUE(wait_until([&] { return !rig.thread->esc_registered(); }));
    // The main hotkey was never registered, so it is not unregistered either.
    for (const auto& call : rig.queue.calls()) EXPECT_NE(call, "unregister 1");
}

// One row of the change protocol: which keys are taken beforehand, which key is asked for, and
// then the expected answer, state and queue calls.
struct ChangeCase {
    const char* name;
    bool taken_at_start;
    std::pair<unsigned, unsigned> wanted;
    bool wanted_taken;
    bool ok;
    // Zero on success, otherwise the system's error for the wanted key, even when the old key was
    // put back.
    unsigned long code;
    bool registered_after;
    // After a refused change this stays the old hotkey, even if that one was never registered.
    std::pair<unsigned, unsigned> current_after;
    std::vector<std::string> calls;  // after start-up
};

TEST(HotkeyThread, ChangeProtocol) {
    const std::pair<unsigned, unsigned> OLD{CTRL_SHIFT, SPACE};
    const std::pair<unsigned, unsigned> NEW{MODIFIER_CONTROL | MODIFIER_ALT, 120};
    const std::string REGISTER_NEW =
        "register 1 " + std::to_string(MODIFIER_CONTROL | MODIFIER_ALT | MODIFIER_NOREPEAT) +
        " 120";
    // The old hotkey must go before the new one is tried, since both use id 1. If the new one is
    // refused, the old one is registered again, which gives the fourth call of the third row. When
    // nothing was registered there is nothing to remove or put back, so only the new registration
    // appears.
    const std::vector<ChangeCase> cases = {
        {"same key while registered", false, OLD, false, true, 0, true, OLD, {"post 32771"}},
        {"free key",
         false,
         NEW,
         false,
         true,
         0,
         true,
         NEW,
         {"post 32771", "unregister 1", REGISTER_NEW}},
        {"taken key: the old one comes back",
         false,
         NEW,
         true,
         false,
         1409,
         true,
         OLD,
         {"post 32771", "unregister 1", REGISTER_NEW, REGISTER_MAIN}},
        {"taken key while none is registered",
         true,
         NEW,
         true,
         false,
         1409,
         false,
         OLD,
         {"post 32771", REGISTER_NEW}},
        {"free key after a failed start",
         true,
         NEW,
         false,
         true,
         0,
         true,
         NEW,
         {"post 32771", REGISTER_NEW}},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.taken_at_start) rig.queue.take(OLD.first, OLD.second);
        if (c.wanted_taken) rig.queue.take(c.wanted.first, c.wanted.second);
        rig.start();
        // Drops the peek and the first registration, so that each row lists only what the change
        // itself did.
        rig.queue.clear_calls();
        std::atomic<int> calls{0};
        std::optional<std::pair<bool, unsigned long>> answer;
        rig.thread->change(c.wanted.first, c.wanted.second, [&](bool ok, unsigned long code) {
            // Written before the counter is raised: once the test sees calls at 1, this plain
            // optional is complete and can be read without a lock.
            answer = {ok, code};
            ++calls;
        });
        ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
        ASSERT_TRUE(rig.queue.wait_idle());
        EXPECT_EQ(answer, std::make_optional(std::make_pair(c.ok, c.code)));
        EXPECT_EQ(rig.thread->registered(), c.registered_after);
        EXPECT_EQ(rig.thread->current(), c.current_after);
        EXPECT_EQ(rig.queue.calls(), c.calls);
        // A successful change clears the start-up error; a failed one leaves it.
        EXPECT_EQ(rig.thread->error().has_value(), c.taken_at_start && !c.ok);
    }
}

TEST(HotkeyThread, OnlyTheLatestChangeCountsAndNothingIsPostedBeforeTheStart) {
    Rig rig;
    std::atomic<int> early{0}, late{0};
    rig.thread->change(MODIFIER_ALT, 65, [&](bool, unsigned long) { ++early; });
    rig.thread->change(MODIFIER_ALT, 66, [&](bool, unsigned long) { ++early; });
    rig.start();
    ASSERT_TRUE(rig.queue.wait_idle());
    EXPECT_EQ(early.load(), 0);  // waits in the slot: nothing was posted
    EXPECT_EQ(rig.thread->current(), std::make_pair(CTRL_SHIFT, SPACE));
    // A success adds 1 and a failure 100, so the final value of 1 proves a single, successful
    // answer; two successes would give 2.
    rig.thread->change(MODIFIER_ALT, 67, [&](bool ok, unsigned long) { late += ok ? 1 : 100; });
    ASSERT_TRUE(wait_until([&] { return late.load() > 0; }));
    EXPECT_EQ(late.load(), 1);
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(rig.thread->current(), std::make_pair(MODIFIER_ALT, 67u));
}

TEST(HotkeyThread, AHoldGivesOnePressAndOneReleaseAndTheRepeatsAreLoggedOnce) {
    Rig rig;
    rig.start();
    rig.clock.set(10.0);
    rig.press();
    ASSERT_TRUE(wait_until([&] { return rig.presses.load() == 1; }));
    for (int i = 0; i < 3; ++i) rig.queue.press_hotkey();  // the system's repeats while held
    // The repeats must be handled while the key is still down. If one came after the release, it
    // would be judged as a new press and not counted as a repeat.
    ASSERT_TRUE(rig.queue.wait_idle());
    // The clock moves before the key goes up because the watcher may poll at any moment. The hold
    // is then 11.05 - 10.0 = 1.05 s.
    rig.clock.set(11.05);
    rig.queue.set_down(SPACE, false);
    ASSERT_TRUE(rig.wait_released(1));
    EXPECT_DOUBLE_EQ(rig.released()[0], 1.05);
    EXPECT_EQ(rig.presses.load(), 1);
    EXPECT_TRUE(rig.logs.has(Level::info, "Bo qua 3 tin hieu lap phim khi dang giu"));
    // The count of repeats starts again from zero once it has been logged, so the next hold
    // reports only its own.
    EXPECT_EQ(rig.thread->tracker.ignored(), 0);

    // A bounce right after the release is ignored; a press after the debounce window is real.
    rig.clock.advance(0.1);
    rig.press();
    ASSERT_TRUE(rig.queue.wait_idle());
    EXPECT_EQ(rig.presses.load(), 1);
    rig.queue.set_down(SPACE, false);
    // The window runs from the release at 11.05. The bounce came at 11.15, and adding the whole
    // window to that puts the next press 0.1 s past its end.
    rig.clock.advance(presslogic::DEBOUNCE_AFTER_RELEASE);
    rig.press();
    ASSERT_TRUE(wait_until([&] { return rig.presses.load() == 2; }));
    rig.queue.set_down(SPACE, false);
    ASSERT_TRUE(rig.wait_released(2));
}

TEST(HotkeyThread, TheWatcherReportsTheReleaseAfterTheCapEvenIfTheKeyStaysDown) {
    FakeHotkeyQueue queue;
    ManualClock clock;
    std::atomic<int> polls{0};
    // Not atomic: the handler writes it before setting released, and the test reads it only after
    // seeing that flag.
    std::optional<double> held;
    std::atomic<bool> released{false};
    // Each poll moves the clock on by the interval asked for: ten minutes pass in no time.
    HotkeySeams seams{&queue,
                      clock.fn(),
                      [&](double s) {
                          ++polls;
                          clock.advance(s);
                      },
                      {}};
    HotkeyThread thread(
        CTRL_SHIFT, SPACE, [] {}, [] {},
        [&](double h) {
            held = h;
            released = true;
        },
        [] { return true; }, seams);
    thread.start();
    ASSERT_TRUE(thread.wait_ready(10));
    queue.press_hotkey();
    // The limit is in real seconds, as the manual clock moves only through the polls.
    ASSERT_TRUE(wait_until([&] { return released.load(); }, 60));
    ASSERT_TRUE(held.has_value());
    EXPECT_GE(*held, RELEASE_CAP_SECONDS);
    // The hold may pass the cap by the last poll's step, but by less than 0.1 s.
    EXPECT_LT(*held, RELEASE_CAP_SECONDS + 0.1);
    // Each poll advances the clock by one interval, so the count is about the cap divided by the
    // interval. The tolerance of 2 covers rounding in the repeated additions and the polls at
    // either end.
    EXPECT_NEAR(polls.load(), RELEASE_CAP_SECONDS / RELEASE_POLL_SECONDS, 2);
}

TEST(HotkeyThread, TheDefaultKeyTestFollowsAChangedHotkey) {
    Rig rig(/*default_key_test=*/true);
    rig.start();
    std::atomic<bool> changed{false};
    rig.thread->change(MODIFIER_CONTROL | MODIFIER_ALT, 120,
                       [&](bool ok, unsigned long) { changed = ok; });
    ASSERT_TRUE(wait_until([&] { return changed.load(); }));
    rig.queue.set_down(120, true);
    rig.queue.press_hotkey();
    // The key may go up only after it has been polled while down, or the test would not show that
    // a held key 120 is followed.
    ASSERT_TRUE(wait_until([&] { return rig.queue.polled_vks().count(120) > 0; }));
    rig.queue.set_down(120, false);
    ASSERT_TRUE(rig.wait_released(1));
    // Exactly one key was ever polled: the old hotkey's Space is not looked at after the change.
    EXPECT_EQ(rig.queue.polled_vks(), std::set<int>{120});
}

// The press handler opens the microphone, which can take longer than a quick tap.
TEST(HotkeyThread, ATapDuringASlowStartIsATapAndAHoldIsMeasuredToItsRelease) {
    struct Case {
        const char* name;
        double key_up_after;  // seconds after the press
        bool up_during_start;
    };
    for (const Case& c : {Case{"0.1 s tap while the start takes 0.6 s", 0.1, true},
                          Case{"1 s hold across the same slow start", 1.0, false}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.start();
        rig.clock.set(50.0);
        rig.press_body = [&] {
            if (c.up_during_start) {
                rig.clock.advance(c.key_up_after);
                rig.queue.set_down(SPACE, false);
                // The watcher polls on its own thread while this handler is still running. It must
                // have seen the key up at 50.1 before the clock jumps to 50.6, or the tap would be
                // measured as 0.6 s instead of 0.1 s.
                ASSERT_TRUE(wait_until([&] { return rig.queue.seen_up(); }));
                rig.queue.press_hotkey();  // a repeat queued while the handler runs
                rig.clock.set(50.6);
            } else {
                rig.clock.advance(0.6);
            }
        };
        rig.press();
        ASSERT_TRUE(wait_until([&] { return rig.presses.load() == 1; }));
        // Lets the handler return and the repeat queued behind it be handled, so that the press
        // count below would show it if it were taken for a second press.
        ASSERT_TRUE(rig.queue.wait_idle());
        if (!c.up_during_start) {
            EXPECT_TRUE(rig.released().empty());  // still held after the slow start
            // 51.0 on the clock: the hold counts from the press at 50.0, not from the end of the
            // slow handler at 50.6.
            rig.clock.set(50.0 + c.key_up_after);
            rig.queue.set_down(SPACE, false);
        }
        ASSERT_TRUE(rig.wait_released(1));
        const double held = rig.released()[0];
        EXPECT_NEAR(held, c.key_up_after, 1e-9);
        // A tap leaves the recording running; the hold ends it.
        EXPECT_EQ(presslogic::stop_on_release(true, held), !c.up_during_start);
        EXPECT_EQ(rig.presses.load(), 1);
    }
}

TEST(HotkeyThread, AFailingPressHandlerIsLoggedAndTheNextPressIsAccepted) {
    Rig rig;
    rig.start();
    std::atomic<int> calls{0};
    rig.press_body = [&] {
        // Only the first call throws, so the second press shows that the thread recovered.
        if (calls++ == 0) throw std::runtime_error("micro hong");
    };
    rig.press();
    ASSERT_TRUE(rig.queue.wait_idle());
    rig.queue.set_down(SPACE, false);
    // A press whose handler failed never reports a release, so the test waits for the tracker to
    // let go of the key instead.
    ASSERT_TRUE(wait_until([&] { return !rig.thread->tracker.is_down(); }));
    EXPECT_TRUE(rig.logs.has(Level::error, "Loi xu ly phim tat"));
    rig.clock.advance(1.0);
    rig.press();
    // Two, because the press whose body threw was counted as well.
    ASSERT_TRUE(wait_until([&] { return rig.presses.load() == 2; }));
    rig.queue.set_down(SPACE, false);
    ASSERT_TRUE(rig.wait_released(1));
    // Only the press whose handler returned reports its release.
    EXPECT_EQ(rig.released().size(), 1u);
}

// The system refuses the release watcher's thread: that press is lost and logged, but its key is
// not left marked as held, or every later press would be taken for a repeat.
TEST(HotkeyThread, AWatcherThatCannotStartLosesOnlyItsOwnPress) {
    std::atomic<int> starts{0};
    Rig rig(false, [&](std::string name, std::function<void()> body) {
        if (starts++ == 0) {
            // The same error that std::thread throws when the system cannot give it a thread.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread");
        }
        return base::start_thread(std::move(name), std::move(body));
    });
    rig.start();
    rig.press();
    ASSERT_TRUE(rig.queue.wait_idle());
    EXPECT_TRUE(rig.logs.has(Level::error, "Loi xu ly phim tat"));
    EXPECT_EQ(rig.presses.load(), 0);  // no handler without a watcher for its release
    EXPECT_FALSE(rig.thread->tracker.is_down());
    rig.queue.set_down(SPACE, false);
    rig.clock.advance(1.0);  // past the bounce window
    rig.press();
    ASSERT_TRUE(wait_until([&] { return rig.presses.load() == 1; }, 3.0));
    rig.queue.set_down(SPACE, false);
    ASSERT_TRUE(rig.wait_released(1));
    // One start for each press. The hotkey thread's own start does not pass through this function,
    // which is why the first call could stand for the watcher.
    EXPECT_EQ(starts.load(), 2);
}

TEST(HotkeyThread, FailuresOfHandlersAreLoggedAndTheLoopGoesOn) {
    FakeHotkeyQueue queue;
    ManualClock clock;
    LogCapture logs;
    HotkeySeams seams{&queue,
                      clock.fn(),
                      [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                      {}};
    std::atomic<int> escs{0};
    HotkeyThread thread(
        CTRL_SHIFT, SPACE, [] {},
        [&] {
            ++escs;
            throw std::runtime_error("esc hong");
        },
        [](double) { throw std::runtime_error("tha hong"); },
        [&] { return queue.GetAsyncKeyState(SPACE) != 0; }, seams);
    thread.start();
    ASSERT_TRUE(thread.wait_ready(10));
    queue.press_hotkey(ID_ESC);
    // The second Esc press shows that the loop outlived the exception from the first.
    queue.press_hotkey(ID_ESC);
    // Space was never set down, so the watcher finds the key up straight away and calls the
    // release handler, which throws.
    queue.press_hotkey();
    ASSERT_TRUE(wait_until([&] { return logs.has(Level::error, "Loi xu ly tha phim"); }));
    EXPECT_EQ(escs.load(), 2);
    // Two Esc failures and one release failure. The Esc messages were queued first, so their
    // errors are already logged when the release error appears.
    EXPECT_EQ(logs.messages(Level::error).size(), 3u);
    // A queue error ends the loop like the quit message.
    queue.deliver(FakeHotkeyQueue::FAIL, 0);
    ASSERT_TRUE(wait_until([&] { return !thread.registered(); }));
    // The loop cleans up after a queue error too: the main hotkey is still unregistered, as its
    // last call.
    EXPECT_EQ(queue.calls().back(), "unregister 1");
}

// ---- the held hotkey types nothing ----

TEST(PartialChords, EveryProperSubsetOfTheModifiers) {
    // The subsets come in ascending order, and the no-repeat flag is not one of the modifiers
    // combined. Control and Shift, 2 and 4, give 0, 2 and 4; all three modifiers give 0 to 6. A
    // key without modifiers has no proper subset, so its list is empty.
    const struct {
        unsigned mods;
        std::vector<unsigned> partial;
    } cases[] = {
        {MODIFIER_CONTROL | MODIFIER_SHIFT, {0, MODIFIER_CONTROL, MODIFIER_SHIFT}},
        {MODIFIER_CONTROL | MODIFIER_ALT, {0, MODIFIER_ALT, MODIFIER_CONTROL}},
        {MODIFIER_ALT | MODIFIER_SHIFT, {0, MODIFIER_ALT, MODIFIER_SHIFT}},
        {MODIFIER_CONTROL, {0}},
        {MODIFIER_CONTROL | MODIFIER_SHIFT | MODIFIER_NOREPEAT,
         {0, MODIFIER_CONTROL, MODIFIER_SHIFT}},
        {MODIFIER_ALT | MODIFIER_CONTROL | MODIFIER_SHIFT, {0, 1, 2, 3, 4, 5, 6}},
        {0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(partial_modifiers(c.mods), c.partial) << c.mods;
}

// From an accepted press until the key is seen up, Space, Ctrl+Space and Shift+Space are this
// thread's, so that the key's repeat reaches no window once a modifier is let go; then they are
// released at once. A repeat of the held press registers nothing more, and a chord another
// program holds is left out.
TEST(HotkeyThread, AHeldHotkeysPartialChordsAreHeldUntilTheKeyIsUp) {
    Rig rig;
    rig.queue.take(MODIFIER_CONTROL, SPACE);  // an input method's Ctrl+Space
    rig.start();
    rig.queue.clear_calls();
    rig.press();
    ASSERT_TRUE(wait_until([&] { return rig.presses.load() == 1; }));
    rig.queue.press_hotkey();                  // the system's repeat while held
    rig.queue.press_hotkey(ID_PARTIAL_FIRST);  // a repeat the partial chord took: ignored
    ASSERT_TRUE(rig.queue.wait_idle());
    // Ids 3, 4 and 5 go to the chords 0, 2 and 4 in that order. The second is refused because it
    // is taken, but its id is not passed on to the next, which is why 4 is missing from the
    // unregister calls later.
    EXPECT_EQ(rig.queue.calls(),
              (std::vector<std::string>{"register 3 0 32", "register 4 2 32", "register 5 4 32"}));
    rig.queue.clear_calls();
    rig.queue.set_down(SPACE, false);
    ASSERT_TRUE(rig.wait_released(1));
    // The reported release is not enough to wait for: the watcher only posts a message, and the
    // hotkey thread removes the chords when it handles it, as Windows lets only the registering
    // thread remove a hotkey.
    ASSERT_TRUE(wait_until([&] { return rig.queue.calls().size() >= 3; }));
    ASSERT_TRUE(rig.queue.wait_idle());
    EXPECT_EQ(rig.queue.calls(),
              (std::vector<std::string>{"post " + std::to_string(MSG_PARTIALS_OFF), "unregister 3",
                                        "unregister 5"}));
    EXPECT_EQ(rig.presses.load(), 1);

    // A press still held when the thread stops leaves none of them behind.
    rig.clock.advance(presslogic::DEBOUNCE_AFTER_RELEASE + 1);
    rig.press();
    ASSERT_TRUE(wait_until([&] { return rig.presses.load() == 2; }));
    // The chords of the second press must be registered before stop(), or there might be nothing
    // for it to remove.
    ASSERT_TRUE(rig.queue.wait_idle());
    rig.queue.clear_calls();
    rig.thread->stop();
    ASSERT_TRUE(wait_until([&] { return !rig.thread->registered(); }));
    const auto calls = rig.queue.calls();
    // Each call is looked for by itself, so neither the order nor the quit post matters here.
    for (const char* u : {"unregister 3", "unregister 5", "unregister 1"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), u), calls.end()) << u;
    }
    // Gives a watcher that is still polling its end: the clock stands still from here on, so the
    // cap would not come.
    rig.queue.set_down(SPACE, false);
}

}  // namespace
}  // namespace kalvoora::hotkey
