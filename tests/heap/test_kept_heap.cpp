// What becomes of a kept recording's samples: overwritten whenever it is dropped (a success, the
// deadline, quit), handed over without a copy when a retry takes it.
#include <gtest/gtest.h>

#include <cstring>

#include "kalvoora/app_kept.h"
#include "tests/heap/heap_watch.h"

namespace kalvoora::app {
namespace {

namespace heap = kalvoora::testing::heap;

// A recording whose buffer is watched: freed while still holding its first 32 samples, it counts.
audio::Samples watched_recording() {
    audio::Samples s(16000);
    // Values run from 1000 to 1699 and start over at i = 700, so no sample is zero and a zeroed
    // buffer can't pass for the recorded one.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(1000 + i % 700);
    // The watch takes its 64 bytes, 32 samples of two bytes, from the buffer as it is now, so the
    // filling has to come first.
    heap::watch_secret(s.data(), std::string_view(reinterpret_cast<const char*>(s.data()), 64));
    return s;
}

TEST(KeptRecordingHeap, DroppedSamplesAreOverwritten) {
    struct Case {
        const char* name;
        void (*end)(KeptRecording& kept, double& now);
    };
    const Case cases[] = {
        {"success", [](KeptRecording& kept, double&) { kept.drop(); }},
        {"deadline",
         [](KeptRecording& kept, double& now) {
             // The clock moves by exactly KEEP_SECONDS, so a recording whose age equals the limit
             // must already be dropped.
             now += KEEP_SECONDS;
             kept.expire();
         }},
        {"a newer failure",
         [](KeptRecording& kept, double&) { kept.keep("E3", audio::Samples(10, 1), "viet_gon"); }},
        {"not kept at all", [](KeptRecording&, double&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heap::reset();
        double now = 0;
        // The clock reads `now` by reference, which lets a case's `end` move time for a recording
        // that is already kept.
        KeptRecording kept([&now] { return now; });
        // The case's name picks the error code: "E4" stands for a failure whose recording is not
        // kept, so renaming that case means changing this string too.
        const bool keep = std::strcmp(c.name, "not kept at all") != 0;
        kept.keep(keep ? "E7" : "E4", watched_recording(), "viet_gon");
        c.end(kept, now);
        // Read while `kept` is still alive, so the release must come from keep() or the case's
        // `end` and not from the destructor.
        const auto counts = heap::secret_counts();
        EXPECT_EQ(counts.watched, 1);
        // Without this, a buffer that was never freed would also pass the next check.
        EXPECT_EQ(counts.freed, 1);
        EXPECT_EQ(counts.freed_holding_secret, 0);
    }
    {
        SCOPED_TRACE("quit");
        heap::reset();
        {
            // The inner block destroys `kept` with its recording still inside, before the counts
            // are read.
            KeptRecording kept;
            kept.keep("E6", watched_recording(), "viet_gon");
        }
        EXPECT_EQ(heap::secret_counts().freed, 1);
        EXPECT_EQ(heap::secret_counts().freed_holding_secret, 0);
    }
}

TEST(KeptRecordingHeap, TheWatchSeesSamplesFreedUnwiped) {
    heap::reset();
    { audio::Samples plain = watched_recording(); }
    EXPECT_EQ(heap::secret_counts().freed_holding_secret, 1) << "without the wipe the watch tells";
}

TEST(KeptRecordingHeap, ARetryGetsTheSameBufferWithoutACopy) {
    heap::reset();
    KeptRecording kept;
    audio::Samples s = watched_recording();
    // Noted before the move, since `s` no longer owns the buffer afterwards.
    const std::int16_t* buffer = s.data();
    kept.keep("E3", std::move(s), "viet_gon");
    auto r = kept.take();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->samples.data(), buffer);
    EXPECT_EQ(heap::secret_counts().freed, 0);
    wipe(r->samples);
    EXPECT_EQ(heap::secret_counts().freed_holding_secret, 0);
}

}  // namespace
}  // namespace kalvoora::app
