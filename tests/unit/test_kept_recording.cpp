// The kept recording of a dictation that failed on the service's side: which failures keep it,
// how long, and what takes or drops it, on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kalvoora/app_kept.h"

namespace kalvoora::app {
namespace {

struct FakeClock {
    std::atomic<double> now{1000.0};
    base::Clock clock() {
        return [this] { return now.load(); };
    }
};

audio::Samples recording(std::int16_t value, std::size_t n = 4800) {
    return audio::Samples(n, value);
}

TEST(KeptRecording, OnlyTheServicesFailuresKeepTheRecording) {
    struct Case {
        const char* code;
        bool kept;
    };
    for (const auto& c : {Case{"E1", false}, Case{"E2", false}, Case{"E3", true}, Case{"E4", false},
                          Case{"E5", false}, Case{"E6", true}, Case{"E7", true}, Case{"", false}}) {
        FakeClock t;
        KeptRecording kept(t.clock());
        EXPECT_EQ(kept.keep(c.code, recording(7), "viet_gon"), c.kept) << c.code;
        EXPECT_EQ(kept.available(), c.kept) << c.code;
    }
}

TEST(KeptRecording, TenMinutesThenGone) {
    FakeClock t;
    KeptRecording kept(t.clock());
    EXPECT_FALSE(kept.seconds_left().has_value()) << "nothing kept: nothing to wait for";
    ASSERT_TRUE(kept.keep("E3", recording(7), "nguyen_van"));
    EXPECT_DOUBLE_EQ(kept.seconds_left().value_or(-1), KEEP_SECONDS);
    t.now = 1000 + KEEP_SECONDS - 0.01;
    EXPECT_NEAR(kept.seconds_left().value_or(-1), 0.01, 1e-9);
    EXPECT_TRUE(kept.available());
    t.now = 1000 + KEEP_SECONDS + 5;
    EXPECT_EQ(kept.seconds_left(), 0.0) << "past its time, not yet dropped";
    t.now = 1000 + KEEP_SECONDS;
    EXPECT_FALSE(kept.available()) << "dropped at the deadline";
    t.now = 1000;  // even a clock that went back finds nothing: it was dropped
    EXPECT_FALSE(kept.available());
    EXPECT_FALSE(kept.take().has_value());

    ASSERT_TRUE(kept.keep("E7", recording(8), "viet_gon"));
    t.now = 1000 + 2 * KEEP_SECONDS;
    kept.expire();  // the tick's check drops it without anyone asking
    t.now = 1000;
    EXPECT_FALSE(kept.take().has_value());
}

TEST(KeptRecording, TakeHandsOverTheSamplesAndTheModeOnce) {
    FakeClock t;
    KeptRecording kept(t.clock());
    ASSERT_TRUE(kept.keep("E6", recording(5, 16000), "nguyen_van"));
    t.now = 1300;
    auto r = kept.take();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->samples, recording(5, 16000));
    EXPECT_EQ(r->mode, "nguyen_van");
    EXPECT_FALSE(kept.available()) << "a retry under way is no second retry";
    EXPECT_FALSE(kept.take().has_value());

    // The retry failed again: kept for ten minutes from then.
    ASSERT_TRUE(kept.keep("E3", std::move(r->samples), r->mode));
    t.now = 1300 + KEEP_SECONDS - 1;
    EXPECT_TRUE(kept.available());
}

TEST(KeptRecording, TheNewestFailureIsKeptAndAUserErrorLeavesItAlone) {
    FakeClock t;
    KeptRecording kept(t.clock());
    ASSERT_TRUE(kept.keep("E3", recording(1), "viet_gon"));
    t.now = 1100;
    ASSERT_TRUE(kept.keep("E7", recording(2), "nguyen_van"));
    EXPECT_FALSE(kept.keep("E4", recording(3), "viet_gon"));  // nothing heard in a later one
    const auto r = kept.take();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->samples, recording(2));
    EXPECT_EQ(r->mode, "nguyen_van");
    // Its ten minutes ran from its own failure.
    ASSERT_TRUE(kept.keep("E7", recording(2), "nguyen_van"));
    t.now = 1100 + KEEP_SECONDS;
    EXPECT_FALSE(kept.available());
}

TEST(KeptRecording, DroppedOnSuccessAndAtQuit) {
    FakeClock t;
    KeptRecording kept(t.clock());
    ASSERT_TRUE(kept.keep("E3", recording(1), "viet_gon"));
    kept.drop();  // a success
    EXPECT_FALSE(kept.available());
    EXPECT_FALSE(kept.take().has_value());
    kept.drop();  // nothing kept: nothing happens
    EXPECT_FALSE(kept.available());
}

TEST(KeptRecording, WipeOverwritesAndReleases) {
    audio::Samples s = recording(1234, 100);
    wipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.capacity(), 0u);
}

// The process, tray and GUI threads at once: every recording taken is whole.
TEST(KeptRecording, ThreadsSeeWholeRecordings) {
    KeptRecording kept;
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread keeper([&] {
        for (std::int16_t i = 1; i < 2000; ++i)
            kept.keep(i % 5 ? "E3" : "E4", recording(i, 64), std::to_string(i));
        stop = true;
    });
    std::thread asker([&] {
        while (!stop) {
            kept.available();
            kept.expire();
        }
    });
    bool whole = true;
    while (!stop) {
        if (auto r = kept.take()) {
            ++taken;
            whole = whole && r->samples.size() == 64 && std::to_string(r->samples[0]) == r->mode &&
                    r->samples.back() == r->samples[0];
        }
    }
    keeper.join();
    asker.join();
    EXPECT_TRUE(whole);
    EXPECT_GT(taken.load() + int(kept.available()), 0);
}

}  // namespace
}  // namespace kalvoora::app
