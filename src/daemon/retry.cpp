/*
 * Keeps one Entry per path in an ordered map. `failed` and `locked` set a due time, `take_due`
 * hands each due path out once by clearing that time, and `next_due` scans for the earliest time
 * still set. An entry stays until a success or a give-up erases it.
 */
#include "daemon/retry.h"

namespace tavrin::daemon {

std::optional<RetrySchedule::Clock::duration> RetrySchedule::failed(const std::filesystem::path& path,
                                                                    Clock::time_point now) {
  Entry& entry = entries_[path];
  entry.failures += 1;
  if (entry.failures >= kMaxAttempts) {
    entries_.erase(path);
    return std::nullopt;
  }
  // failures is 1 to 5 here, so the shift multiplies 500 ms by 1, 2, 4, 8 or 16.
  Clock::duration pause = kFirstPause * (1 << (entry.failures - 1));
  entry.due = now + pause;
  return pause;
}

RetrySchedule::Clock::duration RetrySchedule::locked(const std::filesystem::path& path,
                                                     Clock::time_point now) {
  // Failures are left as they are, so a lock between real failures does not reset the growing
  // pause.
  entries_[path].due = now + kLockedPause;
  return kLockedPause;
}

std::vector<std::filesystem::path> RetrySchedule::take_due(Clock::time_point now) {
  std::vector<std::filesystem::path> due;
  for (auto& [path, entry] : entries_) {
    if (!entry.due || *entry.due > now) continue;
    due.push_back(path);
    entry.due.reset();
  }
  return due;
}

std::optional<RetrySchedule::Clock::time_point> RetrySchedule::next_due() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [path, entry] : entries_)
    if (entry.due && (!earliest || *entry.due < *earliest)) earliest = entry.due;
  return earliest;
}

}  // namespace tavrin::daemon
