// Changes the watch daemon failed to index, tried again after a growing pause.
//
// A write that met the index locked by another process ("database is locked":
// a power-up holding it, another writer) has not failed: the change waits
// kLockedPause and is tried again, as often as it takes, however long the lock
// is held. Only a real failure counts: a path that failed waits 0.5 s before
// its next attempt, and twice as long after each further failure (1, 2, 4, 8 s);
// after its sixth failed attempt it is given up here (the daemon keeps it, and
// rescans the tree once the index can be written again). A success, from a retry or from a fresh change of the file, forgets the
// path's failures.
//
// Pure state: the caller gives the time.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace tavrin::daemon {

class RetrySchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxAttempts = 6;
  static constexpr std::chrono::milliseconds kFirstPause{500};
  static constexpr std::chrono::milliseconds kLockedPause{250};

  // Records a failed attempt. Gives the pause before the next one, or nothing
  // when the path is given up (its failures are then forgotten).
  std::optional<Clock::duration> failed(const std::filesystem::path& path, Clock::time_point now);
  // Records an attempt that met a locked index (or one being replaced): tried
  // again after kLockedPause, never counted as a failure.
  Clock::duration locked(const std::filesystem::path& path, Clock::time_point now);
  void succeeded(const std::filesystem::path& path) { entries_.erase(path); }
  // Paths whose pause has run out, each given once per failure.
  std::vector<std::filesystem::path> take_due(Clock::time_point now);
  // When the earliest waiting path falls due.
  std::optional<Clock::time_point> next_due() const;
  size_t size() const { return entries_.size(); }
  bool holds(const std::filesystem::path& path) const { return entries_.count(path) > 0; }

 private:
  struct Entry {
    int failures = 0;
    std::optional<Clock::time_point> due;  // none once handed out
  };
  std::map<std::filesystem::path, Entry> entries_;
};

}  // namespace tavrin::daemon
