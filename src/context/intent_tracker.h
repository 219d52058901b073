// The focus tracker behind `session --track`.
//
// Every 15 seconds (the first pass at once) the tracker rebuilds the project's
// focus log from scratch: each file the local index holds ("file" units, their
// stored paths used as they are) gets a focus score from how long ago it was
// modified, 100 under 2 minutes, 50 under 10 minutes, 10 otherwise. Entries
// are sorted by score, highest first, then by their modification time text,
// greatest first (stable, so ties keep the query's order), and cut to 500.
// Files whose metadata cannot be read (deleted since they were indexed) are
// left out; a project without an index gets an empty log.
//
// One pass costs one query and one stat per indexed file. Nothing is kept from
// one pass to the next; the loop ends only when its stop signal fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "context/intent.h"
#include "platform/stop_signal.h"

namespace tavrin::context {

inline constexpr std::chrono::seconds kTrackerPeriod{15};
inline constexpr size_t kMaxFocusEntries = 500;

// 100, 50 or 10 for a modification age in whole seconds (negative: in the future).
uint32_t focus_score(int64_t age_seconds);

// Sorts stably by score, then last_modified text (byte order), both descending,
// and keeps the first kMaxFocusEntries.
void rank_focus_entries(std::vector<FocusEntry>& entries);

// The ranked entries of one pass at `now`. Fails only when an existing index
// cannot be opened; a failing query gives no entries.
Result<std::vector<FocusEntry>> poll_focus_entries(const std::filesystem::path& root, Timestamp now);

// One pass: poll, save the log and print its line ("Focus update: ..." on
// standard output, "Poll error: ..." or "Intent log write error: ..." on
// standard error). Never fails.
void run_tracker_pass(const std::filesystem::path& root);

// Runs a pass at once and then one every kTrackerPeriod until `stop` fires.
void run_intent_tracker(const std::filesystem::path& root, platform::StopSignal& stop);

}  // namespace tavrin::context
