/*
 * Checks how presses and releases become decisions: whether a press counts, how long it was held,
 * and whether a release ends a recording. Most cases set a hand-driven clock, call press() or
 * release(), and compare the outcome with is_down() and ignored(). The order of calls matters,
 * since a release opens the debounce window against which the next press is measured. The others
 * use the real clock, two threads over an atomic clock or, for stop_on_release, plain values.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kalvoora/presslogic.h"

namespace kalvoora::presslogic {
namespace {

// The function from fn() captures this and reads now live, so assigning to it moves time for the
// tracker at once. The clock has to keep its address and outlive the tracker, which is why it is
// declared first in each test.
struct FakeClock {
    double now = 0.0;
    base::Clock fn() {
        return [this] { return now; };
    }
};

TEST(PressTracker, FirstPressIsAcceptedWhateverTheClockReads) {
    // These starts would expose a tracker that takes an initial 0.0 for a real release time: a
    // clock at 0.0 or 0.1 would then fall inside the debounce window.
    for (double start : {0.0, -1e9, 1e9, 0.1}) {
        FakeClock clock{start};
        PressTracker tracker(clock.fn());
        EXPECT_FALSE(tracker.is_down());
        EXPECT_TRUE(tracker.press()) << "clock at " << start;
        EXPECT_TRUE(tracker.is_down());
        EXPECT_EQ(tracker.ignored(), 0);
    }
}

TEST(PressTracker, RepeatsWhileHeldAreIgnoredAndCounted) {
    FakeClock clock{5.0};
    PressTracker tracker(clock.fn());
    ASSERT_TRUE(tracker.press());
    clock.now = 5.1;
    EXPECT_FALSE(tracker.press());
    EXPECT_EQ(tracker.ignored(), 1);
    for (int i = 0; i < 5; ++i) {
        clock.now += 1.0;  // however long it is held
        EXPECT_FALSE(tracker.press());
    }
    EXPECT_EQ(tracker.ignored(), 6);
    EXPECT_TRUE(tracker.is_down());
    // The held time still runs from the accepted press, not from a repeat.
    clock.now = 10.6;
    EXPECT_NEAR(tracker.release(), 5.6, 1e-9);
}

TEST(PressTracker, DebounceWindowAfterRelease) {
    struct Case {
        double after_release;
        bool accepted;
    };
    // The boundary belongs to the accepted side: 0.2499 s is refused, 0.25 s passes. 10.0 + 0.25
    // is exact in binary, so no rounding blurs that case.
    const Case cases[] = {{0.0, false}, {0.1, false}, {0.2499, false}, {0.25, true}, {3.0, true}};
    for (const Case& c : cases) {
        FakeClock clock{10.0};
        PressTracker tracker(clock.fn());
        ASSERT_TRUE(tracker.press());
        clock.now = 10.0;
        tracker.release();
        clock.now = 10.0 + c.after_release;
        EXPECT_EQ(tracker.press(), c.accepted) << c.after_release << " s after the release";
        EXPECT_EQ(tracker.is_down(), c.accepted);
        EXPECT_EQ(tracker.ignored(), c.accepted ? 0 : 1);
    }
}

TEST(PressTracker, ReleaseReturnsTheHeldTime) {
    FakeClock clock{10.0};
    PressTracker tracker(clock.fn());
    ASSERT_TRUE(tracker.press());
    clock.now = 10.6;
    EXPECT_NEAR(tracker.release(), 0.6, 1e-9);
    EXPECT_FALSE(tracker.is_down());
}

TEST(PressTracker, ReleaseWithoutPressGivesZeroAndOpensTheWindow) {
    FakeClock clock{20.0};
    PressTracker tracker(clock.fn());
    EXPECT_EQ(tracker.release(), 0.0);
    clock.now = 20.1;
    EXPECT_FALSE(tracker.press());
    EXPECT_EQ(tracker.ignored(), 1);
    // The window counts from the release at 20.0, not from the ignored press at 20.1; otherwise
    // this press would come only 0.15 s in and be refused.
    clock.now = 20.25;
    EXPECT_TRUE(tracker.press());
    // A second release after the first one also gives 0.0 once the press was released.
    clock.now = 21.0;
    EXPECT_NEAR(tracker.release(), 0.75, 1e-9);
    EXPECT_EQ(tracker.release(), 0.0);
}

TEST(PressTracker, ZeroDebounceAcceptsAPressRightAfterTheRelease) {
    FakeClock clock{1.0};
    PressTracker tracker(clock.fn(), 0.0);
    ASSERT_TRUE(tracker.press());
    tracker.release();
    EXPECT_TRUE(tracker.press());
    EXPECT_EQ(tracker.ignored(), 0);
}

TEST(PressTracker, OwnerResetsTheIgnoredCount) {
    FakeClock clock{1.0};
    PressTracker tracker(clock.fn());
    ASSERT_TRUE(tracker.press());
    tracker.press();
    tracker.press();
    ASSERT_EQ(tracker.ignored(), 2);
    tracker.set_ignored(0);
    tracker.press();
    EXPECT_EQ(tracker.ignored(), 1);
}

TEST(PressTracker, DefaultsAreTheMonotonicClockAndTheStandardDebounce) {
    PressTracker tracker;
    EXPECT_EQ(tracker.debounce(), DEBOUNCE_AFTER_RELEASE);
    ASSERT_TRUE(tracker.press());
    const double held = tracker.release();
    EXPECT_GE(held, 0.0);
    EXPECT_LT(held, 5.0);
    // Right after the release, on the real clock, a bounce is ignored.
    EXPECT_FALSE(tracker.press());
}

// Press and release on different threads: with the clock standing still, once any release has
// been recorded no press may be accepted, so at most the one press before the first release is.
TEST(PressTracker, PressAndReleaseOnTwoThreadsStayConsistent) {
    std::atomic<double> now{100.0};
    PressTracker tracker([&] { return now.load(); });
    constexpr int N = 20000;
    std::atomic<int> accepted{0};
    std::thread presser([&] {
        for (int i = 0; i < N; ++i) {
            if (tracker.press()) ++accepted;
        }
    });
    std::thread releaser([&] {
        for (int i = 0; i < N; ++i) tracker.release();
    });
    presser.join();
    releaser.join();
    EXPECT_LE(accepted.load(), 1);
    // Each of the N calls must end up either accepted or counted as ignored, so a lost increment
    // would show as a smaller sum.
    EXPECT_EQ(accepted.load() + tracker.ignored(), N);
}

TEST(StopOnRelease, OnlyALongPressThatStartedTheRecordingStops) {
    struct Case {
        bool started;
        double held;
        bool stops;
    };
    // With the default threshold 0.4 s stops and 0.39 s does not; a third argument replaces it, as
    // the two checks after the loop show with 1.0.
    const Case cases[] = {
        {true, 0.4, true},   {true, 0.39, false}, {true, 2.0, true},
        {false, 5.0, false}, {false, 0.1, false}, {true, 0.0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stop_on_release(c.started, c.held), c.stops)
            << "started=" << c.started << " held=" << c.held;
    }
    EXPECT_TRUE(stop_on_release(true, 1.0, 1.0));
    EXPECT_FALSE(stop_on_release(true, 0.9, 1.0));
}

}  // namespace
}  // namespace kalvoora::presslogic
