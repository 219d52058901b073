// The files the watch daemon has yet to index, and the order it takes them in.
//
// Reported changes come first, then what a rescan found (the backlog). A path
// is in the queue at most once; a reported change of a path in the backlog
// moves it up. Each take gives one batch:
//   - while changes reported in the last `fresh_for` wait, the newest of them
//     (at most `fresh_batch`), alone: an edit made during a burst of thousands
//     waits for the batch in progress and its own small one, not for the burst;
//   - otherwise the oldest reported changes, then the backlog, up to `limit`,
//     so that a burst is indexed in large batches and no change waits for ever.
//
// Pure state: the caller gives the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <set>
#include <vector>

namespace tavrin::daemon {

struct WorkQueueLimits {
  size_t limit = 64;
  size_t fresh_batch = 8;
  std::chrono::steady_clock::duration fresh_for = std::chrono::milliseconds(250);
};

class WorkQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WorkQueue(WorkQueueLimits limits = {}) : limits_(limits) {}

  bool empty() const { return reported_.empty() && backlog_set_.empty(); }
  size_t reported_size() const { return reported_.size(); }

  void add_reported(const std::filesystem::path& path, Clock::time_point now);
  void add_backlog(const std::filesystem::path& path);
  // The next batch (see above); empty when nothing waits.
  std::vector<std::filesystem::path> take(Clock::time_point now);
  // The next batch of reported changes only, oldest first, up to the limit.
  std::vector<std::filesystem::path> take_reported();

 private:
  struct Reported {
    std::filesystem::path path;
    Clock::time_point at;
  };
  WorkQueueLimits limits_;
  std::deque<Reported> reported_;  // by arrival, oldest first
  std::set<std::filesystem::path> reported_set_;
  std::deque<std::filesystem::path> backlog_;
  std::set<std::filesystem::path> backlog_set_;
};

}  // namespace tavrin::daemon
