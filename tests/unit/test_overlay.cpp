#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kalvoora/logsetup.h"
#include "kalvoora/overlay.h"
#include "test_support.h"

namespace kalvoora::overlay {
namespace {

constexpr int ERROR_NOT_ENOUGH_QUOTA = 1816;  // what SetTimer fails with when out of timers

// The event loop as a list of pending one-shot timers that the test fires by hand, and the
// wakes asked for, which the test delivers by hand.
class FakeLoop : public EventLoop {
  public:
    struct Timer {
        double seconds;
        std::function<void()> callback;
    };
    void schedule(double seconds, std::function<void()> callback) override {
        if (failing_arms > 0) {
            --failing_arms;
            throw std::system_error(ERROR_NOT_ENOUGH_QUOTA, std::system_category(), "SetTimer");
        }
        pending.push_back({seconds, std::move(callback)});
    }
    void wake() override { ++wakes; }
    void set_wake_handler(std::function<void()> handler) override { on_wake = std::move(handler); }
    // As the loop does with the wakes asked for: the handler once.
    void deliver_wake() {
        ASSERT_GT(wakes.load(), 0) << "no wake was asked for";
        wakes = 0;
        on_wake();
    }
    void run() override {
        while (!stopped && !pending.empty()) fire();
    }
    void stop() override {
        stopped = true;
        pending.clear();
    }
    void* root() const override { return nullptr; }
    // A timer's callback; what escapes it is caught, as the loop's window procedure does.
    void fire() {
        ASSERT_FALSE(pending.empty());
        Timer timer = std::move(pending.front());
        pending.erase(pending.begin());
        try {
            timer.callback();
        } catch (...) {
            ++escaped;
        }
    }
    std::vector<Timer> pending;
    bool stopped = false;
    int failing_arms = 0;  // the next schedules that throw
    std::atomic<int> wakes{0};
    std::function<void()> on_wake;
    int escaped = 0;
};

// Records what the overlay asks of its window.
class FakeView : public View {
  public:
    void show(const std::string& state, const std::string& message, const Levels& levels,
              const std::string& clock) override {
        if (fail_show) throw std::runtime_error("draw failed");
        events.push_back("show " + state + " " + message);
        shown_levels = levels;
        shown_clock = clock;
    }
    void hide() override { events.push_back("hide"); }
    void update_listening(const Levels& levels, const std::optional<std::string>& clock) override {
        updates.push_back(levels);
        clock_changes.push_back(clock);
    }
    std::vector<std::string> events;
    Levels shown_levels{};
    std::string shown_clock;
    std::vector<Levels> updates;
    std::vector<std::optional<std::string>> clock_changes;
    bool fail_show = false;
};

class OverlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto fake_loop = std::make_unique<FakeLoop>();
        auto fake_view = std::make_unique<FakeView>();
        loop = fake_loop.get();
        view = fake_view.get();
        overlay = std::make_unique<Overlay>(
            Overlay::Parts{[this] { return level; }, [this] { return elapsed; },
                           std::move(fake_loop), std::move(fake_view), [this] { return now; }});
    }

    // One tick at the given time.
    void tick_at(double t) {
        now = t;
        ASSERT_EQ(loop->pending.size(), 1u) << "exactly one tick must be scheduled";
        EXPECT_DOUBLE_EQ(loop->pending.front().seconds, TICK_SECONDS);
        loop->fire();
    }
    void tick() { tick_at(now + TICK_SECONDS); }

    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& r : log.records()) out.push_back(r.logger + ": " + r.message);
        return out;
    }

    double now = 100.0;
    double level = 0.0;
    double elapsed = 0.0;
    FakeLoop* loop = nullptr;
    FakeView* view = nullptr;
    std::unique_ptr<Overlay> overlay;
    testing::LogCapture log;
};

TEST_F(OverlayTest, StartsHiddenWithTheFirstTickScheduled) {
    EXPECT_EQ(overlay->state(), "hidden");
    EXPECT_EQ(overlay->message(), "");
    EXPECT_EQ(overlay->hide_at(), 0.0);
    EXPECT_EQ(overlay->levels(), Levels{});
    ASSERT_EQ(loop->pending.size(), 1u);
    EXPECT_DOUBLE_EQ(loop->pending.front().seconds, 0.040);
    EXPECT_TRUE(view->events.empty());
}

TEST_F(OverlayTest, PostOnlyEnqueuesUntilATick) {
    overlay->post("processing");
    bool ran = false;
    overlay->call([&] { ran = true; });
    EXPECT_EQ(overlay->state(), "hidden");
    EXPECT_FALSE(ran);
    EXPECT_TRUE(view->events.empty());
    tick();
    EXPECT_EQ(overlay->state(), "processing");
    EXPECT_TRUE(ran);
}

TEST_F(OverlayTest, QueueIsDrainedInOrderWithinOneTick) {
    std::vector<std::string> seen;
    overlay->call([&] { seen.push_back("call1 in " + overlay->state()); });
    overlay->post("listening");
    overlay->call([&] { seen.push_back("call2 in " + overlay->state()); });
    overlay->post("processing", "Đang viết…");
    overlay->call([&] {
        seen.push_back("call3 in " + overlay->state());
        overlay->post("done", "Đã dán ✓");  // posted from the GUI thread: same tick
    });
    tick();
    EXPECT_EQ(seen, (std::vector<std::string>{"call1 in hidden", "call2 in listening",
                                              "call3 in processing"}));
    EXPECT_EQ(view->events,
              (std::vector<std::string>{"show listening ", "show processing Đang viết…",
                                        "show done Đã dán ✓"}));
    EXPECT_EQ(overlay->state(), "done");
    EXPECT_EQ(overlay->message(), "Đã dán ✓");
    EXPECT_EQ(loop->pending.size(), 1u);
}

TEST_F(OverlayTest, QuitEndsTheLoopAndDropsWhatFollows) {
    bool before = false, after = false;
    overlay->call([&] { before = true; });
    overlay->quit();
    overlay->call([&] { after = true; });
    overlay->post("listening");
    overlay->run();  // the fake loop fires ticks until stopped
    EXPECT_TRUE(before);
    EXPECT_FALSE(after);
    EXPECT_EQ(overlay->state(), "hidden");
    EXPECT_TRUE(loop->stopped);
    EXPECT_TRUE(loop->pending.empty()) << "no tick after quit";
    EXPECT_TRUE(view->events.empty());
}

TEST_F(OverlayTest, FailingCallIsLoggedAndTheNextItemRuns) {
    bool next = false;
    overlay->call([] { throw std::runtime_error("boom"); });
    overlay->call([&] { next = true; });
    overlay->post("processing");
    tick();
    EXPECT_TRUE(next);
    EXPECT_EQ(overlay->state(), "processing");
    EXPECT_EQ(messages(),
              std::vector<std::string>{"kalvoora.overlay: Loi khi chay tren luong giao dien"});
    EXPECT_EQ(log.records()[0].level, logsetup::Level::error);
    tick();  // and the tick goes on
}

TEST_F(OverlayTest, DoneAndErrorHideAfterTheirDurations) {
    struct Case {
        const char* state;
        std::optional<double> duration;
        double shown_for;
    };
    const Case cases[] = {
        {"done", std::nullopt, 1.0},  {"done", 2.5, 2.5},  {"done", 0.0, 1.0},
        {"error", std::nullopt, 4.0}, {"error", 8.0, 8.0}, {"error", 0.0, 4.0},
        {"done", 6.0, 6.0},
    };
    double t = 1000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " +
                     (c.duration ? std::to_string(*c.duration) : "none"));
        overlay->post(c.state, "x", c.duration);
        if (loop->pending.empty()) {  // hidden and idle since the last case: the post wakes it
            now = t;
            loop->deliver_wake();
        } else {
            tick_at(t);
        }
        ASSERT_EQ(overlay->state(), c.state);
        EXPECT_DOUBLE_EQ(overlay->hide_at(), t + c.shown_for);
        tick_at(t + c.shown_for - 0.01);
        EXPECT_EQ(overlay->state(), c.state);
        view->events.clear();
        tick_at(t + c.shown_for);
        EXPECT_EQ(overlay->state(), "hidden");
        EXPECT_EQ(view->events, std::vector<std::string>{"hide"});
        EXPECT_TRUE(loop->pending.empty()) << "no tick after the last frame";
        t += 100.0;
    }
}

TEST_F(OverlayTest, PostingDoneAgainRestartsItsTime) {
    overlay->post("done");
    tick_at(10.0);
    overlay->post("done", "again");
    tick_at(10.8);
    tick_at(11.5);
    EXPECT_EQ(overlay->state(), "done");
    tick_at(11.8);
    EXPECT_EQ(overlay->state(), "hidden");
}

TEST_F(OverlayTest, ListeningProcessingAndOtherStatesNeverHideByThemselves) {
    for (const char* state : {"listening", "processing", "something-else"}) {
        overlay->post(state);
        tick_at(now + 1.0);
        tick_at(now + 3600.0);
        EXPECT_EQ(overlay->state(), state);
    }
}

TEST_F(OverlayTest, ListeningFillsTheLevelRingNewestLast) {
    overlay->post("listening");
    tick();
    EXPECT_EQ(view->shown_levels, Levels{});
    // The first tick applied the state and then appended one level (0.0).
    for (int i = 1; i <= 16; ++i) {
        level = i / 100.0;
        tick();
    }
    Levels expected;
    for (std::size_t i = 0; i < LEVEL_COUNT; ++i) expected[i] = (3 + static_cast<int>(i)) / 100.0;
    EXPECT_EQ(overlay->levels(), expected);
    EXPECT_EQ(view->updates.back(), expected);
    EXPECT_EQ(view->updates.size(), 17u);

    // Entering listening again starts from zeros, also the second time.
    for (int round = 0; round < 2; ++round) {
        level = 0.5;
        overlay->post("listening");
        view->updates.clear();
        tick();
        EXPECT_EQ(view->shown_levels, Levels{});
        Levels one{};
        one[LEVEL_COUNT - 1] = 0.5;
        EXPECT_EQ(view->updates.back(), one);
    }
}

TEST_F(OverlayTest, LevelsAreNotReadOutsideListening) {
    int reads = 0;
    auto fake_loop = std::make_unique<FakeLoop>();
    FakeLoop* l = fake_loop.get();
    Overlay o(Overlay::Parts{[&] {
                                 ++reads;
                                 return 1.0;
                             },
                             nullptr, std::move(fake_loop), std::make_unique<FakeView>(),
                             [this] { return now; }});
    o.post("processing");
    l->fire();
    l->fire();
    EXPECT_EQ(reads, 0);
}

TEST_F(OverlayTest, ClockTextChangesOnlyWhenItsSecondChanges) {
    elapsed = 0.0;
    overlay->post("listening");
    tick();
    EXPECT_EQ(view->shown_clock, "00:00");
    for (double e : {0.3, 0.99, 1.0, 1.5, 61.2}) {
        elapsed = e;
        tick();
    }
    EXPECT_EQ(view->clock_changes,
              (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt,
                                                       "00:01", std::nullopt, "01:01"}));
}

TEST_F(OverlayTest, HookRunsEveryTickAndItsFailureIsLogged) {
    int calls = 0;
    overlay->on_tick = [&] {
        if (++calls == 2) throw std::runtime_error("hook failed");
    };
    overlay->post("processing");
    tick();
    tick();
    tick();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(messages(), std::vector<std::string>{"kalvoora.overlay: Loi ve thanh noi"});
}

// With nothing shown and nothing queued the loop sleeps: no tick is armed after the first, a
// post wakes it at once (the state applied in that same wake), showing a pill starts the 40 ms
// tick, and hiding it stops the tick after the frame that hid it.
TEST_F(OverlayTest, NothingShownArmsNoTickAndAPostWakesIt) {
    int hooks = 0;
    overlay->on_tick = [&] { ++hooks; };
    tick();  // the first tick, armed at construction
    EXPECT_TRUE(loop->pending.empty()) << "a hidden overlay arms no tick";
    EXPECT_EQ(loop->wakes.load(), 0);

    overlay->post("listening");
    EXPECT_EQ(overlay->state(), "hidden") << "post only enqueues";
    loop->deliver_wake();
    EXPECT_EQ(overlay->state(), "listening");
    EXPECT_EQ(view->events, std::vector<std::string>{"show listening "});
    for (int i = 0; i < 3; ++i) tick();  // tick_at checks one 40 ms tick is armed each time
    EXPECT_EQ(view->updates.size(), 4u) << "the wake's tick and three more";

    overlay->post("hidden");
    tick();
    EXPECT_EQ(view->events.back(), "hide");
    EXPECT_TRUE(loop->pending.empty()) << "the tick stops once the pill is hidden";
    EXPECT_EQ(hooks, 6);

    // A call wakes it the same way, and the loop goes back to sleep after it.
    bool ran = false;
    overlay->call([&] { ran = true; });
    loop->deliver_wake();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(loop->pending.empty());
}

// While a tick is armed for the next 40 ms a post waits for it (the queue drains in order on
// the tick); the wake runs nothing of its own then.
TEST_F(OverlayTest, APostWhileTheTickRunsWaitsForTheTick) {
    overlay->post("processing");
    tick();
    overlay->post("done");
    loop->deliver_wake();
    EXPECT_EQ(overlay->state(), "processing");
    ASSERT_EQ(loop->pending.size(), 1u);
    tick();
    EXPECT_EQ(overlay->state(), "done");
}

// The controller's next check decides when a hidden overlay ticks: on every 40 ms tick, after
// some seconds (a timer of that length, at least one tick's), or not at all.
TEST_F(OverlayTest, TheNextCheckArmsTheTickOfAHiddenOverlay) {
    struct Case {
        const char* name;
        std::optional<double> asked;
        std::optional<double> armed;
    };
    const Case cases[] = {
        {"every tick", 0.0, TICK_SECONDS},
        {"a tick's fraction", 0.001, TICK_SECONDS},
        {"in ten minutes", 600.0, 600.0},
        {"none", std::nullopt, std::nullopt},
        {"never", std::numeric_limits<double>::infinity(), std::nullopt},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), TICK_SECONDS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        int hooks = 0;
        overlay->on_tick = [&] { ++hooks; };
        overlay->next_check = [&] { return c.asked; };
        tick();
        EXPECT_EQ(hooks, 1);
        if (!c.armed) {
            EXPECT_TRUE(loop->pending.empty());
            continue;
        }
        ASSERT_EQ(loop->pending.size(), 1u);
        EXPECT_DOUBLE_EQ(loop->pending.front().seconds, *c.armed);
        now += *c.armed;
        loop->fire();
        EXPECT_EQ(hooks, 2) << "the timer ran the hook";
    }
}

// A post while a long check is armed runs its tick at once; the pill's 40 ms ticks follow, and
// the long timer, replaced by them, does nothing when it fires. Hidden again, the overlay waits
// for the same check, and a failing check is logged and asked again on the next tick.
TEST_F(OverlayTest, APostDuringALongCheckTicksAtOnce) {
    int hooks = 0;
    overlay->on_tick = [&] { ++hooks; };
    bool fail = false;
    overlay->next_check = [&]() -> std::optional<double> {
        if (fail) throw std::runtime_error("no check");
        return 600.0 - (now - 100.0);  // due at 700
    };
    tick();
    ASSERT_EQ(loop->pending.size(), 1u);
    ASSERT_DOUBLE_EQ(loop->pending.front().seconds, 600.0 - TICK_SECONDS);

    now = 200.0;
    overlay->post("done", "x");
    loop->deliver_wake();
    EXPECT_EQ(overlay->state(), "done");
    ASSERT_EQ(loop->pending.size(), 2u);
    EXPECT_DOUBLE_EQ(loop->pending.back().seconds, TICK_SECONDS);
    loop->fire();  // the long one: replaced, it runs nothing
    EXPECT_EQ(hooks, 2);
    tick_at(201.0);  // the last frame: hidden
    EXPECT_EQ(overlay->state(), "hidden");
    EXPECT_EQ(hooks, 3);
    ASSERT_EQ(loop->pending.size(), 1u);
    EXPECT_DOUBLE_EQ(loop->pending.front().seconds, 499.0);

    fail = true;
    now = 700.0;
    loop->fire();
    EXPECT_EQ(hooks, 4);
    EXPECT_EQ(messages(), std::vector<std::string>{"kalvoora.overlay: Loi ve thanh noi"});
    ASSERT_EQ(loop->pending.size(), 1u);
    EXPECT_DOUBLE_EQ(loop->pending.front().seconds, TICK_SECONDS);
}

TEST_F(OverlayTest, FailingRedrawIsLoggedAndTheTickGoesOn) {
    view->fail_show = true;
    bool next = false;
    overlay->post("processing");
    overlay->call([&] { next = true; });
    tick();
    EXPECT_TRUE(next);
    EXPECT_EQ(messages(), std::vector<std::string>{"kalvoora.overlay: Loi ve thanh noi"});
    view->fail_show = false;
    overlay->post("done");
    tick();
    EXPECT_EQ(view->events, std::vector<std::string>{"show done "});
}

// A tick whose re-arm the system refuses once is not lost: the overlay asks for a wake, whose
// tick arms the timer again; the failure is logged once, and nothing escapes into the loop.
TEST_F(OverlayTest, AFailedReArmIsRetriedAndTheTicksGoOn) {
    overlay->post("processing");
    loop->failing_arms = 1;
    tick();
    EXPECT_EQ(loop->escaped, 0);
    EXPECT_TRUE(loop->pending.empty());
    loop->deliver_wake();
    tick();
    tick();
    EXPECT_EQ(view->events, std::vector<std::string>{"show processing "});
    EXPECT_EQ(messages(), std::vector<std::string>{
                              "kalvoora.overlay: Khong hen duoc nhip giao dien -> thu lai"});
}

// With no tick armed and no wake on its way (the system refused both), a post wakes the loop:
// a quit then still ends it. After the quit, wakes run nothing.
TEST_F(OverlayTest, APostWakesALoopThatLostItsTick) {
    overlay->post("processing");
    loop->failing_arms = 2;
    tick();
    loop->deliver_wake();  // its re-arm fails as well
    ASSERT_TRUE(loop->pending.empty());
    loop->wakes = 0;  // and the wake asked for then is lost
    bool ran = false;
    overlay->call([&] { ran = true; });
    overlay->quit();
    loop->deliver_wake();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(loop->stopped);
    view->events.clear();
    overlay->post("processing");
    loop->deliver_wake();
    EXPECT_TRUE(view->events.empty());
    EXPECT_TRUE(loop->pending.empty());
}

TEST(ClockText, WholeSecondsAsMinutesAndSeconds) {
    const std::pair<double, const char*> cases[] = {
        {0, "00:00"},   {0.99, "00:00"}, {59.9, "00:59"},  {75, "01:15"},
        {300, "05:00"}, {600, "10:00"},  {6000, "100:00"}, {-3, "00:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(clock_text(seconds), text) << seconds;
}

// The platform's own loop: calls posted from several threads run on the loop's thread, each
// thread's in its order, and a quit ends run().
TEST(PlatformLoop, RunsCallsFromThreadsInOrderAndQuits) {
    Overlay overlay;
    const auto gui_thread = std::this_thread::get_id();
    constexpr int THREADS = 4, EACH = 200;
    std::vector<std::vector<int>> seen(THREADS);
    std::atomic<int> off_thread{0};
    std::atomic<int> finished{0};
    const auto started = std::chrono::steady_clock::now();
    bool timed_out = false;
    overlay.on_tick = [&] {
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20) && !timed_out) {
            timed_out = true;
            overlay.quit();
        }
    };
    overlay.next_check = [] { return 0.5; };  // the guard above, with no pill shown
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                overlay.call([&, t, i] {
                    if (std::this_thread::get_id() != gui_thread) ++off_thread;
                    seen[t].push_back(i);
                });
                if (i % 50 == 0) overlay.post("processing");
            }
            if (++finished == THREADS) overlay.quit();
        });
    }
    overlay.run();
    for (auto& w : writers) w.join();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(off_thread.load(), 0);
    for (int t = 0; t < THREADS; ++t) {
        std::vector<int> expected(EACH);
        for (int i = 0; i < EACH; ++i) expected[i] = i;
        EXPECT_EQ(seen[t], expected) << "thread " << t;
    }
    EXPECT_EQ(overlay.state(), "processing");
}

// The platform's loop with nothing shown: after the first tick it sleeps, no timer comes, and
// a call posted from another thread still runs on the loop's thread, as does the quit after it.
TEST(PlatformLoop, AnIdleLoopSleepsUntilAPostWakesIt) {
    Overlay overlay;
    const auto gui_thread = std::this_thread::get_id();
    std::atomic<int> ticks{0};
    overlay.on_tick = [&] { ++ticks; };
    int while_idle = -1;
    bool ran_on_gui = false;
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // 15 ticks' time
        while_idle = ticks.load();
        overlay.call([&] { ran_on_gui = std::this_thread::get_id() == gui_thread; });
        overlay.quit();  // ends the loop whatever happened
    });
    overlay.run();
    poster.join();
    EXPECT_LE(while_idle, 1) << "ticks while nothing was shown";
    EXPECT_TRUE(ran_on_gui);
}

// A wake asked for from another thread runs the handler on the loop's thread.
TEST(PlatformLoop, AWakeFromAnotherThreadRunsTheHandlerOnTheLoopsThread) {
    auto loop = make_event_loop();
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id ran_on;
    loop->set_wake_handler([&] {
        ran_on = std::this_thread::get_id();
        loop->stop();
    });
    loop->schedule(20.0, [&] { loop->stop(); });  // a bound, should the wake never come
    std::thread waker([&] { loop->wake(); });
    loop->run();
    waker.join();
    EXPECT_EQ(ran_on, loop_thread);
}

}  // namespace
}  // namespace kalvoora::overlay
