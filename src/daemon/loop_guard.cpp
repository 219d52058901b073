/*
 * Counts recent event keys within a window and raises the loop alert. record_and_check first
 * evicts aged entries from the front of history_, keeping counts_ in step, then counts the new key
 * and calls fire once that count reaches threshold_. fire prints, logs, notifies and tells the
 * optional sink. The caller then calls pause_and_reset, which sleeps and empties both containers.
 */
#include "daemon/loop_guard.h"

#include <limits>
#include <thread>

#include "common/console.h"
#include "common/log.h"
#include "daemon/notify.h"

namespace tavrin::daemon {

namespace {

using console::Color;
using console::styled;

constexpr std::string_view kTitle = "⚡ TAVRIN Loop Guardian";

std::string rule(bool color) {
  return styled(console::repeat("═", 60), Color::BrightRed).render(color);
}

}  // namespace

// Values above the int64_t maximum are clamped to it, so the cast can never turn a huge unsigned
// window negative.
int64_t window_from_config(uint64_t seconds) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(seconds > kMax ? kMax : seconds);
}

std::string loop_alert_block(std::string_view key, uint32_t count, int64_t window_secs, bool color) {
  std::string out = "\n";
  out += "  " + rule(color) + "\n";
  out += fmt::format("  {} LOOP GUARDIAN ALERT\n",
                     styled("⚡⚡⚡", Color::BrightRed).bold().render(color));
  out += "  " + rule(color) + "\n";
  out += fmt::format("  Pattern detected {} times in {}s window:\n",
                     styled(std::to_string(count), Color::BrightRed).bold().render(color),
                     window_secs);
  out += fmt::format("  Key: {}\n", styled(key, Color::Yellow).render(color));
  out += fmt::format("  Action: {} — Pausing for 5 seconds …\n",
                     styled("HALTING WATCHER", Color::Red).bold().render(color));
  out += "  " + rule(color) + "\n";
  out += "\n";
  return out;
}

std::string loop_alert_body(std::string_view key, uint32_t count, int64_t window_secs) {
  return fmt::format(
      "AI agent appears stuck!\nPattern \"{}\" detected {}× in {}s.\nReview your agent or press "
      "Ctrl+C to stop.",
      key, count, window_secs);
}

LoopGuard::LoopGuard(int64_t window_secs, uint32_t threshold, LoopGuardHooks hooks)
    : window_secs_(window_secs), threshold_(threshold), hooks_(std::move(hooks)) {
  if (!hooks_.clock) hooks_.clock = now_utc;
  if (!hooks_.print) hooks_.print = [](std::string_view text) { console::write_out(text); };
  if (!hooks_.notify)
    hooks_.notify = [](std::string_view title, std::string_view body) { send_notification(title, body); };
  if (!hooks_.sleep) hooks_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

bool LoopGuard::record_and_check(std::string_view key) {
  const Timestamp now = hooks_.clock();
  while (!history_.empty()) {
    // The age is truncated to whole seconds. With a 10 s window, an entry 10.9 s old has age 10
    // and stays, while one 11 s old is evicted.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - history_.front().seen_at).count();
    if (age < 0 || age <= window_secs_) break;
    // The evicted key's count drops, and a key is erased at zero, so counts_ only ever holds keys
    // still in the history.
    if (auto it = counts_.find(history_.front().key); it != counts_.end() && --it->second == 0)
      counts_.erase(it);
    history_.pop_front();
  }
  history_.push_back(Entry{std::string(key), now});
  // The count includes the entry just pushed. With threshold 3, the third event of one key inside
  // the window fires.
  const uint32_t count = ++counts_[history_.back().key];
  if (count < threshold_) return false;
  // Nothing is reset here, so every further event of the key fires again until pause_and_reset
  // clears the history.
  fire(key, count);
  return true;
}

void LoopGuard::fire(std::string_view key, uint32_t count) {
  hooks_.print(loop_alert_block(key, count, window_secs_, console::color_enabled()));
  log::warn("tavrin::loop_guard", "Loop guardian fired: key='{}' count={} (threshold={})", key,
            count, threshold_);
  hooks_.notify(kTitle, loop_alert_body(key, count, window_secs_));
  // The sink is optional; the other three hooks always hold a function after the constructor.
  if (hooks_.alert_sink) hooks_.alert_sink(std::string(key), count);
}

void LoopGuard::pause_and_reset(std::string_view path) {
  // A log line is made printable whole, so styling in its message would show as
  // U+FFFD; the line's level carries its colour instead.
  log::warn("tavrin::watcher", "⚡ Loop detected on path: {}. Pausing watcher for 5s.", path);
  // The hook takes milliseconds, so the 5 s pause is passed as 5000 ms.
  hooks_.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kLoopGuardPause));
  reset();
}

}  // namespace tavrin::daemon
