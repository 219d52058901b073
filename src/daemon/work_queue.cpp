/*
 * Keeps two queues of paths to work on: reported ones, each stamped with when it came, and a
 * backlog. A reported path leaves the backlog's set, so its backlog place is passed over. take
 * hands out the newest reported paths first while the latest is fresh, and otherwise the oldest
 * reported ones, then backlog paths, up to the limit.
 */
#include "daemon/work_queue.h"

namespace tavrin::daemon {

namespace fs = std::filesystem;

void WorkQueue::add_reported(const fs::path& path, Clock::time_point now) {
  backlog_set_.erase(path);  // its place in the backlog is skipped when reached
  if (reported_set_.insert(path).second) reported_.push_back({path, now});
}

void WorkQueue::add_backlog(const fs::path& path) {
  // A path already reported or already in the backlog is not queued twice.
  if (reported_set_.count(path) || !backlog_set_.insert(path).second) return;
  backlog_.push_back(path);
}

std::vector<fs::path> WorkQueue::take_reported() {
  std::vector<fs::path> out;
  while (out.size() < limits_.limit && !reported_.empty()) {
    reported_set_.erase(reported_.front().path);
    out.push_back(std::move(reported_.front().path));
    reported_.pop_front();
  }
  return out;
}

std::vector<fs::path> WorkQueue::take(Clock::time_point now) {
  std::vector<fs::path> out;
  // Freshness looks only at the newest reported path; fresh paths are taken from the back, newest
  // first, up to fresh_batch.
  auto fresh = [&] { return !reported_.empty() && now - reported_.back().at < limits_.fresh_for; };
  if (fresh()) {
    while (out.size() < limits_.fresh_batch && fresh()) {
      reported_set_.erase(reported_.back().path);
      out.push_back(std::move(reported_.back().path));
      reported_.pop_back();
    }
    return out;
  }
  out = take_reported();
  while (out.size() < limits_.limit && !backlog_.empty()) {
    fs::path path = std::move(backlog_.front());
    backlog_.pop_front();
    // Erase finds nothing for a path reported since it was queued, so that path is skipped here.
    if (backlog_set_.erase(path)) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace tavrin::daemon
