// The watch daemon: keeps a project's memory current while files change.
//
// One daemon runs per project, held by the lock file .tavrin/watcher.lock: the
// running daemon's process id in decimal digits, no sign, no line end. A lock
// is read as the whole text trimmed, an optional "+", then decimal digits that
// fit 32 bits; anything else is no lock. A lock naming a process with no /proc
// entry, or our own process, is stale and is taken over. Taking the lock is
// atomic (O_CREAT|O_EXCL) and watchers that start at the same moment are
// serialised on an flock of the .tavrin folder, so exactly one of them wins.
// The lock is never removed: the next daemon finds it stale.
//
// After start-up the daemon handles one event at a time from the watcher's
// channel:
//   - a change of a file whose bytes are exactly what the daemon itself last
//     wrote there (its brain-sync outputs) is dropped before anything else, so
//     the daemon never feeds on its own output;
//   - the loop guard sees every other event first; when it fires, the event is
//     dropped after a 5-second pause;
//   - Removed is only logged; BranchSwitch prints a hint;
//   - GitCommit records HEAD's commit, and commits made since the daemon
//     started that quick succession hid, as "git_commit" units; a commit
//     already recorded (same id in `sha256`) is never recorded again;
//   - Created/Modified re-index a regular file inside the root whose SHA-256
//     differs from the stored one, with one evolution-ledger entry each
//     (newest 50 kept).
// A brain sync follows each processed file change (also unchanged or
// unreadable ones, but not a failed re-index) and each commit event. The
// failure of one event is logged and the loop goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "context/brain_sync.h"
#include "store/database.h"

namespace tavrin::daemon {

// <root>/.tavrin/watcher.lock
std::filesystem::path watcher_lock_path(const std::filesystem::path& root);
// The process id a lock file's text names (format above), or nothing.
std::optional<uint32_t> parse_lock_pid(std::string_view text);
// Whether a process with that id runs: its /proc entry exists and it is not
// this process.
bool pid_is_running(uint32_t pid);
// The id of the live watcher that holds the project's lock, if any.
std::optional<uint32_t> running_watcher_pid(const std::filesystem::path& root);
// Takes the project's watcher lock for this process. Fails with "Watcher daemon
// is already running under PID: {}" (the lock left as it is), or with the
// operating-system error when the lock cannot be written. A stale lock is
// logged (WARN "Stale watcher lock found for dead PID {}. Evicting lock.") and
// replaced; an unparsable one is replaced silently.
Result<void> acquire_watcher_lock(const std::filesystem::path& root);

// What the daemon last wrote into files, kept as digests by path.
class OwnWrites {
 public:
  void remember(const std::vector<context::WrittenFile>& files);
  // True when the file now holds exactly the bytes the daemon last wrote there.
  bool holds_own_bytes(const std::filesystem::path& path) const;
  size_t size() const { return digests_.size(); }

 private:
  std::map<std::string, std::string> digests_;  // normalised path text -> SHA-256
};

// The commits a commit event may record besides HEAD's: those reachable from
// HEAD but not from the HEAD seen at start, committed at or after the start.
struct CommitWindow {
  std::optional<std::string> head_at_start;  // 40 hex digits
  int64_t started_at = 0;                    // Unix seconds
};
CommitWindow commit_window(const std::filesystem::path& root, Timestamp started);

// Records new commits of the repository holding `root` as "git_commit" units
// (oldest first) and prints one line per commit; gives how many were recorded.
// No repository (WARN "Git repo not found: {}") and no commit yet record
// nothing and succeed. Fails on a HEAD or commit lookup error or a database
// error.
Result<size_t> index_git_commit(const std::filesystem::path& root, const store::DatabasePool& pool,
                                const CommitWindow& window);

// Re-indexes one changed file (see above) and appends its ledger entry. A path
// that is no regular file inside the root (gone, a folder, a link leading out
// of the project) and a file whose bytes are unchanged succeed without doing
// anything. Fails only when storing the file's units fails.
Result<void> process_file_change(const std::filesystem::path& root, const store::DatabasePool& pool,
                                 const std::filesystem::path& path);

// The whole daemon for the project at `root`: start-up (lock, manifest
// settings, optional backup, watcher, loop guard, local index, first brain
// sync) and the event loop. Returns only on a start-up error (or when the
// event channel closes, which does not happen while the watcher lives).
Result<void> run_watcher(const std::filesystem::path& root);

}  // namespace tavrin::daemon
