// Commit units: the watch daemon records new commits of the project's
// repository as "git_commit" memory units.
//
// A commit event records every commit made since the last look, whichever
// branch HEAD has moved to by then: git's own record of where HEAD has been (the
// HEAD reflog) names each commit HEAD was moved to, so a commit made on a branch
// and left at once (`checkout -b x && commit && checkout main`), or on a branch
// deleted since, is still found. Each of those, and HEAD itself, is walked back
// for the commits behind it that quick succession hid (git may move a branch
// several times before the daemon looks), oldest first. What the repository held
// when the daemon started is never recorded: every commit reachable then from a
// branch, a tag or HEAD is hidden from the walk, so an event that comes before
// its commit is in place (git writes COMMIT_EDITMSG first) finds nothing new, and
// a checkout of an existing branch records nothing. Commits behind a tip are taken
// only while their commit time is at or after the start, and at most 100 per
// tip, so a checkout of a far branch does not pour its history into the index.
// A commit already recorded (same id in `sha256`) is never recorded again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "store/database.h"

namespace tavrin::daemon {

// How far HEAD's reflog has been read: the number of its entries and the newest
// of them. An entry past it is new; a reflog that no longer holds that entry where
// it was (expired, rewritten, removed) has its entries since the start read.
struct ReflogMark {
  size_t entries = 0;
  std::string newest;  // the entry's old and new ids, time and message
};

// What a commit event may record: nothing reachable from `known_at_start`.
struct CommitWindow {
  std::vector<std::string> known_at_start;  // commit ids (40 hex digits) of HEAD and every ref
  int64_t started_at = 0;                   // Unix seconds
  ReflogMark head_log;                      // moved on by each look
};
// The window of a daemon started at `started` in `root` (no repository, or one that
// cannot be read: nothing known).
CommitWindow commit_window(const std::filesystem::path& root, Timestamp started);

// Records new commits of the repository holding `root` (see above) and prints
// one line per commit; gives how many were recorded. No repository, or one that
// cannot be read (WARN "{why}; no commits are recorded", once for each cause), and
// no commit yet record nothing and succeed. Fails on a HEAD or commit lookup error
// or a database error. The two steps below, in turn. Every read of the repository
// is bounded in time as every read of git is (store/git.h).
Result<size_t> index_git_commit(const std::filesystem::path& root, const store::DatabasePool& pool,
                                CommitWindow& window);

// The commits a commit event may record (see above), oldest first, as commit ids:
// read from the repository alone, so they can be kept while the index cannot be
// written. Moves the window's reflog mark past the entries read. Empty with no
// repository or one that cannot be read (the WARN above) or no commit yet; fails on a HEAD or commit lookup
// error (the mark then stays). An unreadable reflog leaves HEAD's walk alone.
Result<std::vector<std::string>> new_commit_ids(const std::filesystem::path& root,
                                                CommitWindow& window);
// Records the commits named by `ids` that the index does not hold yet, in that
// order, printing one line each; gives how many were recorded. A commit no longer
// in the repository, or no repository any more or one that cannot be read (the
// WARN above), records nothing.
// Fails on another commit lookup error or a database error; the commits recorded
// before it stay, and a later call skips them.
Result<size_t> record_commit_ids(const std::filesystem::path& root, const store::DatabasePool& pool,
                                 const std::vector<std::string>& ids);

// Whether a change of `path`, a branch ref of the repository holding `root`
// ("refs/heads/..." in its common git folder, the root's `.git` in a plain
// checkout), is a branch event rather than a commit: the branch was
// created, moved or reset to a commit that is already known (reachable from what
// the repository held at the start, or recorded since), or is gone. A path that is
// not a branch ref (COMMIT_EDITMSG), and any doubt (no repository, a database
// error), count as a commit.
bool is_branch_move_to_known_commit(const std::filesystem::path& root, const std::filesystem::path& path,
                                    const store::DatabasePool& pool, const CommitWindow& window);

}  // namespace tavrin::daemon
