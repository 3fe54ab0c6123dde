#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "kalvoora/base.h"
#include "kalvoora/jobs.h"
#include "tests/unit/test_support.h"

namespace kalvoora::jobs {
namespace {

using testing::Gate;
using testing::LogCapture;

// Jobs are counted until their body has returned, and their threads are joined by the wait that
// sees them ended: none is left behind for the process to tear down.
TEST(JobRunner, WaitsUntilEveryJobHasEndedAndJoinsTheirThreads) {
    Runner runner;
    Gate gate;
    gate.close();
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        runner.run("job", [&] {
            if (gate.pass()) ++ran;
        });
    }
    ASSERT_TRUE(gate.wait_arrivals(3));
    EXPECT_FALSE(runner.wait(0.05)) << "three jobs are still held at the gate";
    EXPECT_EQ(runner.threads(), 3u);
    gate.open();
    ASSERT_TRUE(runner.wait(10));
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(runner.threads(), 0u) << "the ended threads were joined";
}

// The processing job starts the hint's job, the key check's poll starts its own next round: a
// job that starts another never joins itself, and the wait covers both.
TEST(JobRunner, AJobStartsAnotherFromItsOwnThread) {
    Runner runner;
    std::atomic<bool> inner_ran{false};
    runner.run("outer", [&] { runner.run("inner", [&] { inner_ran = true; }); });
    ASSERT_TRUE(runner.wait(10));
    EXPECT_TRUE(inner_ran.load());
    // The inner thread may end before its handle is stored; the next run or the runner's end
    // joins it.
    EXPECT_LE(runner.threads(), 1u);
}

// An exception escaping a job is logged by the thread helper and still ends the job.
TEST(JobRunner, AJobThatThrowsStillEnds) {
    LogCapture logs;
    Runner runner;
    runner.run("failing", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(runner.wait(10)) << "the failed job is not counted as running for good";
    EXPECT_TRUE(logs.has(logsetup::Level::error, "Loi trong luong failing"));
}

// A thread that cannot be started: the caller gets the failure, the job is not counted, and the
// runner starts the next job as usual.
TEST(JobRunner, RefusedThreadIsReportedAndNotCounted) {
    bool refuse = true;
    std::atomic<bool> ran{false};
    Runner runner([&refuse](std::string name, std::function<void()> body) {
        if (refuse)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    name);
        return base::start_thread(std::move(name), std::move(body));
    });
    EXPECT_THROW(runner.run("refused", [&] { ran = true; }), std::system_error);
    EXPECT_TRUE(runner.wait(0)) << "the job that never started is not waited for";
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(runner.threads(), 0u);

    refuse = false;
    runner.run("next", [&] { ran = true; });
    ASSERT_TRUE(runner.wait(10));
    EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace kalvoora::jobs
