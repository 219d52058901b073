// The watch daemon: keeps a project's memory current while files change.
//
// One daemon runs per project, held by the lock file .tavrin/watcher.lock: the
// running daemon's process id in decimal digits, no sign, no line end. A lock
// is read as the whole text trimmed, an optional "+", then decimal digits that
// fit 32 bits; anything else is no lock. A lock naming a process with no /proc
// entry, a zombie or our own process, is stale and is taken over. Taking the lock is
// atomic (O_CREAT|O_EXCL) and watchers that start at the same moment are
// serialised on an flock of the .tavrin folder, so exactly one of them wins.
// The lock is never removed: the next daemon finds it stale.
//
// After start-up the daemon takes the watcher's events and works through them:
//   - a change of a file the walk reads for its ignore rules (a `.gitignore`,
//     a `.ignore`, `.git/info/exclude`, the root's `.git` itself:
//     store::IgnoreMatcher::rules_file) is a change of the selection. Once the
//     throttle window after the first of a burst has passed, the tree is
//     compared with the index without reading any stored file (daemon/rescan.h):
//     what the selection now refuses leaves, what it now takes is indexed;
//   - a change of a file whose bytes are exactly what the daemon itself last
//     wrote there (its brain-sync outputs) is dropped, so it never feeds on its
//     own output;
//   - a change of any other path is also a change of every symbolic link that
//     leads to it or to a folder above it (daemon/link_targets.h), since
//     power-up indexes a link under its own path with its target's bytes: the
//     links are taken again as the path is (a removal once the throttle window
//     has passed);
//   - a change of a path that power-up would never index is dropped (store/
//     selection.h: the index's path rules, the project's ignore files as they
//     are now, and a language from the extension table; logged at DEBUG as
//     "Not indexed"), unless the index holds units at or below the path: those
//     are handled like any change, and leave. A removal is judged without the
//     language test, since it may name a folder;
//   - the loop guard sees every other event; when it fires, the changes taken
//     before it are processed, then the event is dropped after a 5-second pause
//     (a dropped file change is compared with the index once more after it,
//     and a dropped commit event still records its commits: nothing is lost);
//   - Removed: once the throttle window has passed and the path is still gone,
//     its units go (a folder's: every stored file below it); BranchSwitch prints
//     a hint and records the commits HEAD's reflog shows made since the last look
//     (one made on a detached HEAD, or on a branch left at once);
//   - GitCommit records new commits as "git_commit" units (daemon/commits.h);
//     the commit message written announces a commit, while a moved branch is
//     reported only when it brought a commit of this checkout (a commit in
//     another worktree moves a shared branch and no HEAD here);
//   - Created/Modified are queued (daemon/work_queue.h) and indexed in batches
//     (daemon/file_changes.h). The daemon takes every waiting event before it
//     indexes the next batch, so the watcher keeps reading the kernel's queue
//     during a burst instead of waiting for room in the channel;
//   - Rescan (the kernel dropped notifications) compares the tree with the
//     index, stored files read for their hash, and queues what is out of step
//     (daemon/rescan.h) behind the reported changes. One such rescan runs at
//     start-up too, since a daemon that was killed leaves changes it had been
//     told of but had not indexed, and files and ignore files change while no
//     daemon runs. A project whose index holds no file at all (made by `init`,
//     never powered up) instead gets its whole tree indexed at start-up as
//     power-up would (the same selection and bulk writer), announced by one
//     INFO line "Indexed {} file(s), {} symbol(s): the index held no file yet",
//     then a rescan that reads no stored file. Every rescan also notes the
//     tree's symbolic links for the rule above.
// Once what the start-up rescan found is indexed and synced (and the channel
// found empty), the daemon logs INFO "Ready: start-up catch-up done, watching
// {root}", once: the moment it has settled and only follows changes. Changes it
// could not write yet (failing or locked) are counted in it: "…; {} change(s)
// wait for the index".
// A change that failed to index is tried again later (daemon/retry.h); one
// that met the index locked by another process is kept until the lock is free,
// however long that takes. When a power-up ran while the daemon took a change
// or wrote the index, the tree is rescanned once the power-up is done: it may
// have stored a file as it read it before that change (power-up marks its run
// before it walks the tree).
// The index file is followed (DatabasePool::file_change: one stat and SQLite's
// data_version, before each batch, rescan and commit record, after a batch with
// failures, and once a second from the loop's one look at the daemon's own files,
// look_at_own_files, events or not): a file removed, or replaced by another renamed
// into place (a power-up's new index where there was none), is opened afresh as at start-up (schema applied; an
// index without files gets the whole tree), logged at INFO "The index file was
// replaced: reopened {}", and the tree rescanned against its stored hashes. A file
// written in place by any hand but the daemon's (an older copy put over it, as
// `cp` does; emptied to zero bytes; another process's commit) is treated the same
// once it has held still between two looks ("The index file was emptied:
// reopened {}", "The index file was written in place by another process:
// reopened {}"); a power-up's writes (its new index copied into the file in use)
// instead bring one rescan once it has ended, whether the daemon looks while it runs
// or after (store/bulk_indexer.h: BulkIndexMark).
// A change that failed on the old file is done again on the new one, never
// counted as a failure; while a power-up builds the new index (nothing at the
// path yet), or a file written in place settles, changes and commits wait for
// it, and nothing is made in its place.
// An index SQLite finds damaged (SQLITE_CORRUPT or SQLITE_NOTADB, met by any read or
// write of the daemon's pool: DatabasePool::damage_seen) is never tried again: once
// it holds still it is reopened, and a file SQLite still finds damaged is first set
// aside (store/damaged_index.h; one WARN names where it is kept), so the reopened
// index is a new one and gets the whole tree; a file whose b-trees are sound but
// whose full-text index is damaged has that index rebuilt in place from its units
// instead (one WARN), and the tree is rescanned against its stored hashes. At
// start-up, the look for a damaged file (not that for a damaged full-text index)
// comes before anything reads the index (the backup first).
// Writes of the index that fail (a full disk, a `.tavrin` that cannot be written)
// are one cause, however many changes and commits meet them: ERROR "The index
// cannot be written: {}; …" when it starts, INFO "The index can be written again:
// {} change(s) and {} new commit(s) kept[; rescanning {root}]" when a write works
// again, and nothing per change or per retry. A change given up after its retries
// is kept; once any write of the index works again, or one kept change tried alone
// every 2 s is written, the tree is rescanned against its stored hashes. The
// commits a commit event brings are kept the same way until they are recorded,
// tried again with the kept changes and at any write that works; a commit that
// meets the index locked waits for it as a change does. An index file the daemon
// may not write (its mode, a read-only mount) is opened read-only by SQLite,
// silently: the start says so (WARN "The index {} cannot be written ({}): changes and
// commits are kept and written once it can"), and once a look finds the file
// writable it is opened again ("The index file can be written again: reopened {}")
// and the tree rescanned, so what was kept is written then. A state that keeps failing
// at each look (daemon/lasting_failure.h) is logged when it starts and when it
// ends, never at every look.
// Once the channel has drained and no work is left, the ledger entries of the
// files indexed since are saved in one go, and one brain sync runs when any
// change was processed (also unchanged or unreadable ones, but not a failed
// re-index) or a commit event was handled since the last sync: its outputs are
// what the last of many syncs would have written. The failure of one event is
// logged and the loop goes on.
// Before it works on what it took, and at least once a second while it waits,
// the daemon looks whether its ground stands (daemon/ground.h): the project
// folder and its .tavrin folder where they were at start. A missing manifest is
// logged (WARN once, INFO when it is back) and the daemon goes on; a folder it may
// not read or write is logged the same way, and the daemon takes and works on
// nothing until it can.
// When one went, the daemon stops: it works on nothing more (no write, no sync,
// so nothing is made again at the old paths), joins the watcher thread and ends
// with an error that says what went.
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
#include "daemon/commits.h"
#include "daemon/file_changes.h"
#include "store/database.h"

namespace tavrin::daemon {

// <root>/.tavrin/watcher.lock
std::filesystem::path watcher_lock_path(const std::filesystem::path& root);
// The process id a lock file's text names (format above), or nothing.
std::optional<uint32_t> parse_lock_pid(std::string_view text);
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

// The whole daemon for the project at `root`: start-up (lock, manifest
// settings, optional backup, watcher, loop guard, local index, first brain
// sync) and the event loop. Returns only on a start-up error, when the project
// folder or its .tavrin folder went (an error that says which), or when the
// event channel closes, which does not happen while the watcher lives.
Result<void> run_watcher(const std::filesystem::path& root);

}  // namespace tavrin::daemon
