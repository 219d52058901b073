/*
 * Rebuilds the project's focus log on a fixed schedule, keeping no state between passes.
 * poll_focus_entries reads the stored paths of the local index's file units, stats each file,
 * scores it by modification age and ranks the list. run_tracker_pass saves that list as the intent
 * log and prints one status line. run_intent_tracker repeats the pass until the stop signal fires.
 */
#include "context/intent_tracker.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/console.h"
#include "store/local_index.h"

namespace tavrin::context {

namespace stdfs = std::filesystem;
using console::Color;
using console::styled;

namespace {

constexpr int64_t kHighAgeSeconds = 120;
constexpr int64_t kMediumAgeSeconds = 600;
// Also the threshold run_tracker_pass uses to count HIGH entries.
constexpr uint32_t kHighScore = 100;

}  // namespace

uint32_t focus_score(int64_t age_seconds) {
  // Bounds are strict: age 119 gives 100, 120 gives 50, 600 gives 10, and a negative age (a future
  // modification time) gives 100.
  if (age_seconds < kHighAgeSeconds) return kHighScore;
  if (age_seconds < kMediumAgeSeconds) return 50;
  return 10;
}

void rank_focus_entries(std::vector<FocusEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const FocusEntry& a, const FocusEntry& b) {
    if (a.score != b.score) return a.score > b.score;
    // Compares the stamp texts byte by byte, not parsed times.
    return a.last_modified > b.last_modified;
  });
  if (entries.size() > kMaxFocusEntries) entries.resize(kMaxFocusEntries);
}

Result<std::vector<FocusEntry>> poll_focus_entries(const stdfs::path& root, Timestamp now) {
  std::vector<FocusEntry> entries;
  const stdfs::path index = store::local_index_path(root);
  struct stat st;
  // A project without an index file gets an empty list, not an error, and nothing is opened.
  if (::stat(index.c_str(), &st) != 0) return entries;
  auto pool = TRY(store::open_local_index(index));
  auto rows = pool.query("SELECT DISTINCT file_path FROM memory_units WHERE unit_type = 'file'");
  if (!rows) return entries;
  entries.reserve(rows->size());
  for (const auto& row : *rows) {
    auto path = row.optional_text(0);
    // Rows with a NULL path and files that cannot be stat'ed are skipped.
    if (!path || ::stat(path->c_str(), &st) != 0) continue;
    const Timestamp modified = from_timespec(st.st_mtim);
    const int64_t age =
        std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();  // toward zero
    entries.push_back(FocusEntry{std::move(*path), focus_score(age),
                                 format_rfc3339(modified, UtcSuffix::PlusZero, Fraction::Auto)});
  }
  rank_focus_entries(entries);
  return entries;
}

void run_tracker_pass(const stdfs::path& root) {
  const Timestamp now = now_utc();
  auto entries = poll_focus_entries(root, now);
  if (!entries) {
    console::eprint("  {} Poll error: {}\n", styled("⚠", Color::Yellow), entries.error().message());
    return;
  }
  // Counted before the entries are moved into the log.
  const size_t high = static_cast<size_t>(std::count_if(
      entries->begin(), entries->end(), [](const FocusEntry& e) { return e.score >= kHighScore; }));
  IntentLog log{format_rfc3339(now, UtcSuffix::PlusZero, Fraction::Auto), std::move(*entries)};
  if (auto saved = save_intent_log(root, log); !saved) {
    console::eprint("  {} Intent log write error: {}\n", styled("⚠", Color::Yellow),
                    saved.error().message());
    return;
  }
  if (high > 0)
    console::print("  {} Focus update: {} HIGH-priority file(s) in active edit zone\n",
                   styled("◎", Color::BrightCyan), high);
}

void run_intent_tracker(const stdfs::path& root, platform::StopSignal& stop) {
  // Ticks keep to a fixed schedule from the start; a pass that overruns its
  // period is followed by the next one at once.
  using std::chrono::steady_clock;
  auto next_tick = steady_clock::now();
  for (;;) {
    run_tracker_pass(root);
    next_tick += kTrackerPeriod;
    // Rounding up keeps the wait from ending before the tick. After an overrun the value is
    // negative, and the next line clamps it to zero.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - steady_clock::now());
    if (stop.wait_for(std::max(wait, std::chrono::milliseconds(0)))) return;
  }
}

}  // namespace tavrin::context
