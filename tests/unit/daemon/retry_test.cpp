#include "daemon/retry.h"

#include <gtest/gtest.h>

namespace tavrin::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = RetrySchedule::Clock;

TEST(RetrySchedule, PausesDoubleUntilThePathIsGivenUp) {
  RetrySchedule retries;
  const Clock::time_point t0{};
  Clock::time_point now = t0;
  for (auto expected : {500ms, 1000ms, 2000ms, 4000ms, 8000ms}) {
    auto pause = retries.failed("/p/a.rs", now);
    ASSERT_EQ(pause, Clock::duration(expected));
    EXPECT_EQ(retries.next_due(), now + expected);
    EXPECT_TRUE(retries.take_due(now + expected - 1ms).empty());
    now += expected;
    EXPECT_EQ(retries.take_due(now), std::vector<std::filesystem::path>{"/p/a.rs"});
    EXPECT_TRUE(retries.take_due(now).empty()) << "handed out once per failure";
    EXPECT_EQ(retries.next_due(), std::nullopt);
  }
  EXPECT_EQ(retries.failed("/p/a.rs", now), std::nullopt);  // the sixth failed attempt
  EXPECT_EQ(retries.size(), 0u);
  EXPECT_EQ(retries.failed("/p/a.rs", now), Clock::duration(500ms));  // a fresh start later
}

TEST(RetrySchedule, ASuccessForgetsThePathAndPathsWaitApart) {
  RetrySchedule retries;
  const Clock::time_point t0{};
  retries.failed("/p/a.rs", t0);
  retries.failed("/p/a.rs", t0);  // 1 s
  retries.failed("/p/b.rs", t0);  // 0.5 s
  EXPECT_EQ(retries.next_due(), t0 + 500ms);
  EXPECT_EQ(retries.take_due(t0 + 600ms), std::vector<std::filesystem::path>{"/p/b.rs"});
  retries.succeeded("/p/a.rs");
  EXPECT_TRUE(retries.take_due(t0 + 10s).empty());
  EXPECT_EQ(retries.failed("/p/a.rs", t0), Clock::duration(500ms));
}

// A locked index is waited out however long it stays locked, and does not use
// up the attempts a real failure has.
TEST(RetrySchedule, ALockedIndexNeverCountsTowardGivingUp) {
  RetrySchedule retries;
  Clock::time_point now{};
  retries.failed("/p/a.rs", now);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(retries.locked("/p/a.rs", now), Clock::duration(RetrySchedule::kLockedPause));
    EXPECT_TRUE(retries.take_due(now + RetrySchedule::kLockedPause - 1ms).empty());
    now += RetrySchedule::kLockedPause;
    ASSERT_EQ(retries.take_due(now), std::vector<std::filesystem::path>{"/p/a.rs"}) << i;
  }
  // Four more real failures are still allowed after the first one.
  for (auto expected : {1000ms, 2000ms, 4000ms, 8000ms})
    EXPECT_EQ(retries.failed("/p/a.rs", now), Clock::duration(expected));
  EXPECT_EQ(retries.failed("/p/a.rs", now), std::nullopt);
}

}  // namespace
}  // namespace tavrin::daemon
