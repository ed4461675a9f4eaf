#include "runtime/rate_limit.h"

#include "platform/env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zovik {
namespace {

class RateLimiterTest : public ::testing::Test {
protected:
    double now_ = 1000.0;
    RateLimiter limiter_{[this] { return now_; }};
};

TEST_F(RateLimiterTest, SlidingWindowCountsOnlyAcceptedCalls) {
    EXPECT_TRUE(limiter_.allow("k", 3, 60));
    now_ += 1;
    EXPECT_TRUE(limiter_.allow("k", 3, 60));
    EXPECT_TRUE(limiter_.allow("k", 3, 60));
    EXPECT_FALSE(limiter_.allow("k", 3, 60));
    now_ = 1059.5;  // refused calls do not extend the window
    EXPECT_FALSE(limiter_.allow("k", 3, 60));
    now_ = 1060.0;  // the first event is exactly 60 s old: it no longer counts
    EXPECT_TRUE(limiter_.allow("k", 3, 60));
    EXPECT_FALSE(limiter_.allow("k", 3, 60));
}

TEST_F(RateLimiterTest, KeysAreIndependentAndMaxCallsBelowOneMeansOne) {
    EXPECT_TRUE(limiter_.allow("a", 1, 10));
    EXPECT_FALSE(limiter_.allow("a", 1, 10));
    EXPECT_TRUE(limiter_.allow("b", 1, 10));
    EXPECT_TRUE(limiter_.allow("zero", 0, 10));
    EXPECT_FALSE(limiter_.allow("zero", 0, 10));
    EXPECT_TRUE(limiter_.allow("neg", -5, 10));
    EXPECT_FALSE(limiter_.allow("neg", -5, 10));
    now_ += 10.01;
    EXPECT_TRUE(limiter_.allow("zero", 0, 10));
}

TEST(RateLimiter, ConcurrentCallersNeverExceedTheLimit) {
    RateLimiter limiter;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) accepted += limiter.allow("shared", 50, 3600) ? 1 : 0;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted.load(), 50);
}

TEST(RateLimiter, ProcessWideAllowHonoursTheSkipSwitch) {
    platform::set_env("ZOVIK_SKIP_RATE_LIMIT", "");
    EXPECT_TRUE(allow("test:skip", 1, 3600));
    EXPECT_FALSE(allow("test:skip", 1, 3600));
    platform::set_env("ZOVIK_SKIP_RATE_LIMIT", "1");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(allow("test:skip", 1, 3600));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(allow("test:fresh", 1, 3600));
    platform::set_env("ZOVIK_SKIP_RATE_LIMIT", "");
    EXPECT_TRUE(allow("test:fresh", 1, 3600));  // nothing was recorded while skipped
    EXPECT_FALSE(allow("test:fresh", 1, 3600));
    // Only the switch spellings switch it on; any other value leaves the limit in force.
    for (const char* on : {"yes", " true ", "1"}) {
        platform::set_env("ZOVIK_SKIP_RATE_LIMIT", on);
        EXPECT_TRUE(allow("test:fresh", 1, 3600)) << on;
    }
    for (const char* off : {"0", "no", "false", "off", "TRUE", "2"}) {
        platform::set_env("ZOVIK_SKIP_RATE_LIMIT", off);
        EXPECT_FALSE(allow("test:fresh", 1, 3600)) << off;
    }
    platform::set_env("ZOVIK_SKIP_RATE_LIMIT", "");
}

// A caller that waits gets the first moment the window has room, never later than one window.
TEST_F(RateLimiterTest, WaitingCallerIsAllowedAsSoonAsTheOldestEventLeaves) {
    std::vector<double> slept;
    RateLimiter limiter([this] { return now_; },
                        [&](double s) {
                            slept.push_back(s);
                            now_ += s;
                        });
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.allow_waiting("k", 3, 60));
        now_ += 10;
    }
    EXPECT_TRUE(slept.empty());
    EXPECT_TRUE(limiter.allow_waiting("k", 3, 60));  // at 1030: the 1000 event leaves at 1060
    ASSERT_EQ(slept.size(), 1u);
    EXPECT_NEAR(slept[0], 30, 0.01);
    EXPECT_NEAR(now_, 1060, 0.01);
    EXPECT_FALSE(limiter.allow("k", 3, 60));  // the waiting call was counted

    // A sleeper that wakes early: the caller looks again and still gets in within one window.
    RateLimiter stuck([this] { return now_; }, [&](double s) { now_ += s / 4; });
    EXPECT_TRUE(stuck.allow_waiting("s", 1, 8));
    const double start = now_;
    EXPECT_TRUE(stuck.allow_waiting("s", 1, 8));
    EXPECT_LE(now_ - start, 8.01);
}

}  // namespace
}  // namespace zovik
