#include "daemon/work_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = WorkQueue::Clock;
using Paths = std::vector<fs::path>;

Paths numbered(const std::string& stem, int from, int to) {
  Paths out;
  for (int i = from; i < to; ++i) out.push_back("/p/" + stem + std::to_string(i));
  return out;
}

TEST(WorkQueue, AnEditDuringABurstWaitsForOneSmallBatchNotForTheBurst) {
  WorkQueue queue({.limit = 4, .fresh_batch = 2, .fresh_for = 100ms});
  const Clock::time_point t0{};
  for (const auto& p : numbered("burst", 0, 10)) queue.add_reported(p, t0);
  // While the burst is fresh, its newest files go first, a few at a time.
  EXPECT_EQ(queue.take(t0 + 10ms), (Paths{"/p/burst9", "/p/burst8"}));
  // Once it is not, batches take the oldest.
  EXPECT_EQ(queue.take(t0 + 200ms), numbered("burst", 0, 4));
  queue.add_reported("/p/edit", t0 + 210ms);
  EXPECT_EQ(queue.take(t0 + 220ms), (Paths{"/p/edit"}));
  EXPECT_EQ(queue.take(t0 + 400ms), numbered("burst", 4, 8));
  EXPECT_TRUE(queue.empty());
}

TEST(WorkQueue, ReportedChangesComeBeforeTheBacklogAndEachPathOnce) {
  WorkQueue queue({.limit = 3, .fresh_batch = 1, .fresh_for = 0ms});
  const Clock::time_point t0{};
  for (const char* p : {"/p/a", "/p/b", "/p/c", "/p/d"}) queue.add_backlog(p);
  queue.add_backlog("/p/a");                // once
  queue.add_reported("/p/c", t0);           // moves up out of the backlog
  queue.add_reported("/p/e", t0);
  queue.add_reported("/p/e", t0);           // once
  EXPECT_FALSE(queue.empty());
  EXPECT_EQ(queue.take(t0 + 1ms), (Paths{"/p/c", "/p/e", "/p/a"}));
  EXPECT_EQ(queue.take(t0 + 1ms), (Paths{"/p/b", "/p/d"}));
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.take(t0 + 1ms).empty());
}

TEST(WorkQueue, TakeReportedLeavesTheBacklog) {
  WorkQueue queue({.limit = 2, .fresh_batch = 8, .fresh_for = 1s});
  queue.add_backlog("/p/old");
  for (const auto& p : numbered("r", 0, 3)) queue.add_reported(p, Clock::time_point{});
  EXPECT_EQ(queue.take_reported(), numbered("r", 0, 2));
  EXPECT_EQ(queue.take_reported(), numbered("r", 2, 3));
  EXPECT_EQ(queue.reported_size(), 0u);
  EXPECT_FALSE(queue.empty());
}

}  // namespace
}  // namespace tavrin::daemon
