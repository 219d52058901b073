// The loop guard: notices a coding agent that keeps rewriting one path.
//
// It keeps the keys of recent events, oldest first, within a window of
// seconds. An entry is evicted from the front once its age in whole seconds
// (fraction cut off) is greater than the window; eviction stops at the first
// entry young enough, and at one with a negative age (the clock went back).
// When the key just recorded is then found `threshold` times or more (the new
// entry included), the alert fires: the alert block on standard output, a WARN
// event, a desktop notification and, when the guard has one, the alert sink
// (the tray). The caller then pauses (pause_and_reset), which empties the
// history, so the next alert needs `threshold` fresh events of one key.
//
// The guard belongs to the daemon's event loop and takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/time.h"

namespace tavrin::daemon {

inline constexpr std::chrono::seconds kLoopGuardPause{5};

// The effects of the guard, replaceable in tests.
struct LoopGuardHooks {
  std::function<Timestamp()> clock;                                            // now_utc
  std::function<void(std::string_view text)> print;                            // standard output
  std::function<void(std::string_view title, std::string_view body)> notify;   // send_notification
  std::function<void(std::chrono::milliseconds)> sleep;                        // this thread
  // Also told of every alert (the tray's LoopAlert); the watch daemon sets none.
  std::function<void(const std::string& pattern, uint32_t count)> alert_sink;
};

class LoopGuard {
 public:
  // Hooks left empty take the real clock, console, desktop notifier and sleep.
  LoopGuard(int64_t window_secs, uint32_t threshold, LoopGuardHooks hooks = {});

  // Records the key now; true when the alert fired (already printed, logged and
  // notified).
  bool record_and_check(std::string_view key);
  // The pause after an alert: logs it for `path`, waits kLoopGuardPause and
  // empties the history.
  void pause_and_reset(std::string_view path);
  void reset() {
    history_.clear();
    counts_.clear();
  }

  size_t history_size() const { return history_.size(); }
  int64_t window_secs() const { return window_secs_; }
  uint32_t threshold() const { return threshold_; }

 private:
  struct Entry {
    std::string key;
    Timestamp seen_at;
  };
  void fire(std::string_view key, uint32_t count);

  int64_t window_secs_;
  uint32_t threshold_;
  LoopGuardHooks hooks_;
  std::deque<Entry> history_;
  // How often each key occurs in the history: a burst of thousands of paths
  // costs no scan of the whole history per event.
  std::unordered_map<std::string, uint32_t> counts_;
};

// The alert block: an empty line, a rule of 60 "═", the title, the rule, the
// count and window, the key, the action, the rule and an empty line.
std::string loop_alert_block(std::string_view key, uint32_t count, int64_t window_secs,
                             bool color);
// The notification body of an alert.
std::string loop_alert_body(std::string_view key, uint32_t count, int64_t window_secs);

// The window in signed seconds (the manifest keeps it unsigned; larger values
// saturate).
int64_t window_from_config(uint64_t seconds);

}  // namespace tavrin::daemon
