#include "daemon/daemon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/console.h"
#include "common/fs.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/utf8.h"
#include "daemon/ground.h"
#include "daemon/lasting_failure.h"
#include "daemon/link_targets.h"
#include "daemon/loop_guard.h"
#include "daemon/rescan.h"
#include "daemon/retry.h"
#include "daemon/watcher.h"
#include "daemon/work_queue.h"
#include "platform/process.h"
#include "store/bulk_indexer.h"
#include "store/busy_retry.h"
#include "store/damaged_index.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "store/utils.h"
#include "store/selection.h"
#include "store/shown.h"

namespace tavrin::daemon {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

namespace {

constexpr std::string_view kWatcherTarget = "tavrin::watcher";
// inotify and the clocks need a finite window; no sane setting comes near it.
constexpr uint64_t kMaxDebounceMs = 24ull * 3600 * 1000;

// A path as the console shows it: a secret in a file name stays masked, and its
// control characters must not steer the terminal or forge lines of the output.
std::string display(const fs::path& path) { return store::shown_name(path.native()); }

// ---------------------------------------------------------------------------
// The lock

// An exclusive flock of the project's .tavrin folder, held while the lock file
// is examined and replaced.
Result<UniqueFd> lock_data_folder(const fs::path& root) {
  fs::path folder = root / ".tavrin";
  UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dir.valid()) return fail(Error::from_errno(errno).context(
      fmt::format("Cannot open {}", display(folder))));
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return fail(Error::from_errno(errno).context(fmt::format("Cannot lock {}", display(folder))));
  }
  return dir;
}

Result<void> write_new_lock(const fs::path& lock, int fd) {
  const std::string pid = std::to_string(::getpid());
  for (std::string_view left = pid; !left.empty();) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n >= 0) {
      left.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      const int err = errno;
      ::unlink(lock.c_str());
      return fail(write_error(err, lock).context(fmt::format("Cannot write watcher lock {}", display(lock))));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// The event loop

// A file's size and times: what a writer that holds still leaves as it is.
struct FileLook {
  off_t size = -1;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileLook&) const = default;
};

FileLook look_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// A damaged index (store/damaged_index.h) is set aside, and said so once, before the
// index is opened, at start-up and at every reopen: the index opened then is a new
// one, which gets the whole tree as a project's first does. A file that cannot be
// examined now (locked, unreadable) is opened as it is, and its failures say why.
// After SQLite reported damage (`damage_met`), a damaged full-text index is looked
// for as well and rebuilt in place (said once); that look reads every unit, so it
// is never taken at other reopens. `failing` tells a damaged file that cannot be
// examined or renamed (met again at every reopen) once, not at every look.
enum class DamageMet { No, Yes };

void set_aside_if_damaged(const fs::path& root, LastingFailure& failing,
                          DamageMet damage_met = DamageMet::No) {
  auto mended = [&]() -> Result<std::optional<store::MendedIndex>> {
    if (damage_met == DamageMet::Yes) return store::mend_damaged_index(root);
    auto aside = TRY(store::set_aside_damaged_index(root));
    if (!aside) return std::nullopt;
    return store::MendedIndex{std::move(*aside)};
  }();
  if (!mended && store::is_busy_error(mended.error())) {
    log::debug(kWatcherTarget, "The index is locked; examined again at its next reopen");
    return;
  }
  if (!mended) {
    if (failing.failed()) log::error(kWatcherTarget, "{}", mended.error().full());
    return;
  }
  failing.worked();
  if (*mended) log::warn(kWatcherTarget, "{}", store::mended_notice(**mended));
}

class Daemon {
 public:
  Daemon(fs::path root, store::DatabasePool pool, LoopGuard guard, CommitWindow commits,
         std::chrono::milliseconds debounce)
      : root_(std::move(root)), pool_(std::move(pool)), guard_(std::move(guard)),
        commits_(std::move(commits)), debounce_(debounce), ignore_(root_), ground_(root_),
        power_up_stamp_(store::bulk_index_stamp(root_)) {}

  void sync_brain() {
    save_ledger();
    own_writes_.remember(context::brain_sync_all_recorded(root_));
    sync_due_ = false;
    if (commit_since_sync_)
      console::print("  Brain synced after commit -- all agents updated\n");
    commit_since_sync_ = false;
  }

  // SQLite opens an index file it may not write (its mode, a read-only mount)
  // read-only, and says nothing: every write would fail until the daemon ends. Told
  // once; follow_index_file opens the file again once it can be written.
  void tell_if_read_only() {
    if (!pool_.opened_read_only()) {
      read_only_.worked();  // the reopen's own line tells it
      return;
    }
    if (!read_only_.failed()) return;
    const int error = index_write_error();
    log::warn(kWatcherTarget,
              "The index {} cannot be written ({}): changes and commits are kept and written once it can",
              display(store::local_index_path(root_)),
              error ? std::generic_category().message(error) : std::string("opened read-only"));
  }

  // A project whose index holds no file (`init` made it, nothing indexed it yet)
  // gets its whole tree indexed as power-up would, before the first brain sync
  // writes the agent files from it. True when it did.
  bool index_if_empty() {
    if (!index_holds_no_file()) return false;
    index_whole_tree();
    return true;
  }

  // Finds what changed while no daemon watched, and what a previous daemon had
  // been told of but had not indexed when it was killed: files whose bytes differ
  // from their stored hash, files the index lacks, stored files the selection
  // refuses. Right after the whole tree was indexed, no stored file needs reading:
  // the walk still meets what changed meanwhile and the tree's links.
  void catch_up(bool indexed_whole) {
    rescan(root_, indexed_whole ? StoredFiles::NotRead : StoredFiles::Compared);
  }

  // Until the channel is closed and everything taken from it is done, or until
  // the ground the daemon stands on is gone (daemon/ground.h): then nothing
  // taken is worked on, and the error says what went.
  Result<void> run(EventChannel& channel) {
    for (;;) {
      // While a folder of the ground may not be read or written, nothing is taken
      // either: the events wait in the channel, then in the kernel's queue, whose
      // overflow brings a rescan. Nothing is lost by waiting.
      const bool waited = unreachable_.failing();
      const bool drained = waited || drain(channel);
      const auto now = std::chrono::steady_clock::now();
      TRY_VOID(look_at_ground(now));
      if (unreachable_.failing()) {
        std::this_thread::sleep_until(ground_.next_look());
        continue;
      }
      if (waited) continue;  // access is back: what waits is taken first
      if (now >= own_files_due_ || (probing() && now >= probe_due_)) look_at_own_files(now);
      for (auto& path : retries_.take_due(now)) work_.add_reported(path, now);
      take_due_removals(now);
      take_due_selection_change(now);
      check_bulk_index_done();
      if (!work_.empty()) {
        index_next_batch();
        continue;
      }
      if (drained && (sync_due_ || !ledger_.empty())) {
        if (sync_due_) sync_brain();
        else save_ledger();
        continue;
      }
      if (!ready_ && drained) {
        // Everything start-up found is indexed and synced: from here on the
        // daemon only follows changes. Announced once, so that a caller (and the
        // tests) can wait for a daemon that has settled.
        // Changes that wait for the index (failing or locked) are said to wait:
        // the daemon has not settled on them.
        if (const size_t waiting = changes_waiting(); waiting > 0)
          log::info(kWatcherTarget, "Ready: start-up catch-up done, watching {}; {} change(s) wait for the index",
                    display(root_), waiting);
        else
          log::info(kWatcherTarget, "Ready: start-up catch-up done, watching {}", display(root_));
        ready_ = true;
      }
      auto event = wait(channel);
      if (!event) {
        if (channel.closed()) return {};
        continue;  // a retry or a look at the ground fell due, or the watcher woke us
      }
      take_guarded(*event);
    }
  }

 private:
  // The ground's look (daemon/ground.h): a folder gone stops the daemon; a folder it
  // may not use, or the manifest missing, is told once when it starts and once when
  // it ends.
  Result<void> look_at_ground(RetrySchedule::Clock::time_point now) {
    using Standing = Ground::Standing;
    const Ground::Look look = TRY(ground_.check(now));
    if (look.standing == Standing::Unreachable) {
      if (unreachable_.failed()) log::warn(kWatcherTarget, "{}", look.why);
      return {};  // what stands below the folder is not known meanwhile
    }
    if (unreachable_.worked())
      log::info(kWatcherTarget, "The project's folders can be read and written again: watching goes on");
    if (look.standing == Standing::ManifestMissing) {
      if (manifest_missing_.failed()) log::warn(kWatcherTarget, "{}", look.why);
    } else if (manifest_missing_.worked()) {
      log::info(kWatcherTarget, "The project's manifest {} is back", display(store::manifest_path(root_)));
    }
    return {};
  }

  // Takes the events that wait (taking one is cheap; indexing comes later), so
  // the watcher keeps reading the kernel's queue instead of waiting for room in
  // the channel while the daemon indexes. True when the channel was found empty.
  bool drain(EventChannel& channel) {
    for (size_t taken = 0; taken < kDrainLimit; ++taken) {
      auto event = channel.try_receive();
      if (!event) return true;
      take_guarded(*event);
    }
    return false;
  }

  std::optional<WatchEvent> wait(EventChannel& channel) {
    std::optional<RetrySchedule::Clock::time_point> due = std::min(ground_.next_look(), own_files_due_);
    if (probing() && probe_due_ < *due) due = probe_due_;
    if (auto retry = retries_.next_due(); retry && *retry < *due) due = retry;
    if (bulk_index_seen_) {
      auto poll = RetrySchedule::Clock::now() + kBulkIndexPoll;
      if (!due || poll < *due) due = poll;
    }
    if (!removals_.empty()) {
      auto first = std::min_element(removals_.begin(), removals_.end(), [](const auto& a, const auto& b) {
                     return a.second < b.second;
                   })->second;
      if (!due || first < *due) due = first;
    }
    if (selection_due_ && (!due || *selection_due_ < *due)) due = selection_due_;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - RetrySchedule::Clock::now());
    return channel.receive_for(std::max(left, std::chrono::milliseconds(0)));
  }

  void take_guarded(const WatchEvent& event) {
    try {
      take(event);
    } catch (const std::exception& e) {  // one event's failure never ends the daemon
      log::error(kWatcherTarget, "Error processing {}: {}", display(event.path), e.what());
    }
  }

  // A change of a path that power-up would never index is not the daemon's
  // business (store/selection.h), unless the index holds units at or below it:
  // those leave, so the selection as it is now decides, not the one a file was
  // indexed under. A removal is judged without the language test: it may name a
  // folder, whose stored files go with it.
  bool not_indexed(const fs::path& path, bool removal) {
    const bool by_name = removal ? store::skipped_by_index_rules(path, root_)
                                 : !store::selected_by_name(path, root_);
    if (!by_name && !ignore_.ignored(path, /*is_dir=*/false)) return false;
    auto held = pool_.with_connection(
        [&](store::Connection& conn) { return store::holds_units_at_or_below(conn, path); });
    return held && !*held;  // an index that cannot answer now is asked again when the change is taken
  }

  // A change of a file is a change of every link that leads to it, taken as the
  // file's own change is: a removal once the throttle window has passed.
  void follow_links(const fs::path& path, bool removal) {
    for (const auto& link : links_.links_to(path)) {
      if (link == path) continue;
      log::debug(kWatcherTarget, "Link to a changed path: {}", display(link));
      if (removal) removals_[link] = RetrySchedule::Clock::now() + debounce_;
      else work_.add_reported(link, WorkQueue::Clock::now());
    }
  }

  // An ignore file changed: the selection may have changed anywhere in the tree.
  // Once the throttle window after the first such change has passed, so that a
  // burst of them makes one rescan, the tree is compared with the index without
  // reading stored files: what the selection now refuses leaves, what it now
  // takes is indexed.
  void selection_changed(const fs::path& path) {
    log::debug(kWatcherTarget, "Ignore rules changed: {}", display(path));
    if (!selection_due_) selection_due_ = RetrySchedule::Clock::now() + debounce_;
  }

  void take_due_selection_change(RetrySchedule::Clock::time_point now) {
    if (!selection_due_ || *selection_due_ > now) return;
    selection_due_.reset();
    rescan(root_, StoredFiles::NotRead);
  }

  void take(const WatchEvent& event) {
    // A power-up running now may store a file as it read it before this change,
    // or keep one this change refuses: once it is done, the tree is compared
    // with the index again.
    if (!bulk_index_seen_ && store::bulk_index_running(root_)) bulk_index_seen_ = true;
    if (event.kind == ChangeKind::Rescan) {
      rescan(event.path, StoredFiles::Compared);
      return;
    }
    const bool written = event.kind == ChangeKind::Modified || event.kind == ChangeKind::Created;
    const bool removal = event.kind == ChangeKind::Removed;
    if ((written || removal) && ignore_.rules_file(event.path)) {
      selection_changed(event.path);
      return;
    }
    if (written && own_writes_.holds_own_bytes(event.path)) {
      log::trace(kWatcherTarget, "Own write: {}", display(event.path));
      return;
    }
    if (written || removal) follow_links(event.path, removal);
    if ((written || removal) && not_indexed(event.path, removal)) {
      log::debug(kWatcherTarget, "Not indexed: {}", display(event.path));
      return;
    }
    const std::string key = display(event.path);
    if (guard_.record_and_check(key)) {
      index_all_reported();  // what came before the alert is done before the pause
      guard_.pause_and_reset(key);
      // The event is dropped, but what it reported is looked at once more after
      // the pause, so the last change of a loop is never lost: the file is
      // compared with the index, the commits are recorded.
      if (written) work_.add_backlog(event.path);
      if (event.kind == ChangeKind::GitCommit) record_commits();
      return;
    }
    switch (event.kind) {
      case ChangeKind::Removed:
        log::debug(kWatcherTarget, "Deleted: {}", key);
        // Taken once the throttle window has passed, and only if the path is
        // still gone then: an editor that saves by renaming a new file over the
        // old one reports a removal that is undone at once.
        removals_[event.path] = RetrySchedule::Clock::now() + debounce_;
        return;
      case ChangeKind::BranchSwitch:
        index_all_reported();
        console::print("  Git branch switched - run tavrin restore for updated context\n");
        // A commit on a detached HEAD moves HEAD alone, and one made on a branch
        // left at once may have had its own events taken before it was in place.
        record_commits(Announce::New);
        return;
      case ChangeKind::GitCommit:
        // `git checkout -b`, a fast-forward or a reset move a branch without a commit.
        if (is_branch_move_to_known_commit(root_, event.path, pool_, commits_)) {
          log::debug(kWatcherTarget, "Branch moved to a known commit: {}", key);
          return;
        }
        index_all_reported();
        // A branch that moved shows a commit of this checkout only when HEAD
        // leads to one: a commit made in another worktree of the
        // repository moves one of the branches they share and no HEAD here.
        if (event.path.filename() != "COMMIT_EDITMSG") {
          record_commits(Announce::New);
          return;
        }
        // Git writes the message before the commit: it is recorded once in place.
        console::print("  New git commit detected\n");
        record_commits();
        sync_due_ = true;
        commit_since_sync_ = true;
        return;
      case ChangeKind::Modified:
      case ChangeKind::Created:
        work_.add_reported(event.path, WorkQueue::Clock::now());
        return;
      case ChangeKind::Rescan:
        return;
    }
  }

  // A commit event. The commits it brings are read from the repository and kept
  // until they are in the index: one seen while the index cannot be written (or
  // is locked, or being replaced) is recorded once it can, by the probe or by any
  // write that works. A commit this daemon has seen already is not taken again,
  // and one recorded by another hand is skipped (commit ids are compared). Gives
  // how many commits were new; with Announce::New, says so first when any was.
  enum class Announce { Nothing, New };
  size_t record_commits(Announce announce = Announce::Nothing) {
    size_t fresh = 0;
    if (auto ids = new_commit_ids(root_, commits_); !ids) {
      log::error(kWatcherTarget, "Git index error: {}", ids.error().full());
    } else {
      for (auto& id : *ids)
        if (commits_seen_.insert(id).second) {
          // Met while writes fail: kept, whichever write records it.
          if (writes_failing_.failing()) commits_kept_.insert(id);
          kept_commits_.push_back(std::move(id));
          ++fresh;
        }
    }
    if (announce == Announce::New && fresh > 0) console::print("  New git commit detected\n");
    record_kept_commits();
    if (fresh > 0) {
      sync_due_ = true;
      commit_since_sync_ = true;
    }
    return fresh;
  }

  void record_kept_commits() {
    if (kept_commits_.empty()) return;
    // While a power-up builds the new index, they are recorded once it is in place.
    if (follow_index_file() == IndexFile::Awaited) return;
    auto done = record_commit_ids(root_, pool_, kept_commits_);
    // Met because the file was replaced meanwhile (a power-up put its new index in
    // place): they are recorded in the new file, once reopened or awaited.
    if (!done && follow_index_file() != IndexFile::Same) return;
    if (!done) {
      const auto now = RetrySchedule::Clock::now();
      if (store::is_busy_error(done.error())) {
        // Not a failure, as for a file change: tried again once the lock may be free.
        log::debug(kWatcherTarget, "Index locked by another process; {} commit(s) wait {} ms",
                   kept_commits_.size(), RetrySchedule::kLockedPause.count());
        probe_due_ = now + RetrySchedule::kLockedPause;
        return;
      }
      commits_kept_.insert(kept_commits_.begin(), kept_commits_.end());
      write_failed(done.error());
      probe_due_ = now + kGivenUpProbe;
      return;
    }
    kept_commits_.clear();
    if (*done > 0) index_written();
  }

  // The ledger entries of the changes indexed since the last save, in one save.
  void save_ledger() {
    append_ledger_entries(root_, ledger_);
    ledger_.clear();
  }

  // Removals whose wait is over go to the work queue, where a path found gone
  // loses its units (and those of the files below it, for a folder).
  void take_due_removals(RetrySchedule::Clock::time_point now) {
    for (auto it = removals_.begin(); it != removals_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      work_.add_reported(it->first, now);
      it = removals_.erase(it);
    }
  }

  void rescan(const fs::path& folder, StoredFiles stored_files) {
    // A reopened index has had the whole tree rescanned; an awaited one will have.
    if (follow_index_file() != IndexFile::Same) return;
    rescan_index(folder, stored_files);
  }

  void rescan_index(const fs::path& folder, StoredFiles stored_files) {
    auto found = files_out_of_step(root_, folder, pool_, stored_files);
    if (!found) {
      log::error(kWatcherTarget, "Rescan of {} failed: {}", display(folder), found.error().full());
      return;
    }
    for (const auto& link : found->links) links_.note(link);
    // What no longer belongs is handed on too: its units are removed.
    for (const auto& path : found->files) work_.add_backlog(path);
    // The watcher names a folder it may not read once; this line only counts them.
    const std::string unread =
        found->unread.empty() ? std::string()
                              : fmt::format("; {} path(s) could not be read: what the index holds below them is kept",
                                            found->unread.size());
    log::info(kWatcherTarget, "Rescanned {}: {} file(s) out of step with the index{}", display(folder),
              found->files.size(), unread);
  }

  bool index_holds_no_file() {
    auto row = pool_.query_one(
        "SELECT EXISTS(SELECT 1 FROM memory_units WHERE unit_type = 'file')");
    return row && row->int64(0) == 0;
  }

  // The whole tree through power-up's selection and bulk writer.
  void index_whole_tree() {
    store::SourceSelection selection = store::select_sources(root_);
    auto stats = store::index_files(pool_, selection.files);
    if (!stats && pool_.file_replaced()) {
      // A power-up put its index in place meanwhile: no failure of the daemon's, the
      // reopen that follows compares the tree with the new file.
      log::debug(kWatcherTarget, "The index file was replaced while the tree was indexed: the new one is followed");
      return;
    }
    if (!stats) {
      log::error(kWatcherTarget, "Indexing {} failed: {}", display(root_), stats.error().full());
      return;
    }
    log::info(kWatcherTarget, "Indexed {} file(s), {} symbol(s): the index held no file yet",
              stats->files, stats->symbols);
  }

  enum class IndexFile { Same, Reopened, Awaited };

  // The daemon's own index file, looked at once a second (sooner while it settles)
  // whether events come or not: a change of its own files is no event. One place
  // for every such look; that the folders it stands in are still there is the
  // Ground's look, made first.
  void look_at_own_files(RetrySchedule::Clock::time_point now) {
    follow_index_file();
    if (probing() && now >= probe_due_) probe_kept(now);
    own_files_due_ = now + (settling_ ? kSettleLook : kOwnFilesLook);
  }

  // Changes not in the index yet because it failed or was locked: retried or given up.
  size_t changes_waiting() const {
    size_t waiting = retries_.size();
    for (const auto& path : given_up_)
      if (!retries_.holds(path)) ++waiting;
    return waiting;
  }

  // Changes given up or commits kept: the probe tries them again.
  bool probing() const { return !given_up_.empty() || !kept_commits_.empty(); }

  // The daemon writes the file at the index path, and keeps the index in step with
  // the tree whoever else touched it. Looked at before each batch, rescan and commit
  // record, and by look_at_own_files (DatabasePool::file_change: one stat, and SQLite's
  // data_version, which the daemon's own commits leave as it is):
  //   - replaced (another file renamed into place, or the file removed): connections
  //     on the old file would go on writing a file no one reads (SQLite refuses:
  //     "attempt to write a readonly database"). While a power-up builds where
  //     nothing stands at the path, it is awaited: nothing is made in its place;
  //   - written in place by another hand: an older copy put over it (`cp` keeps the
  //     file), emptied to zero bytes, another process's commit. A power-up writing
  //     it (its new index is copied into the file in use) is no such hand: the tree
  //     is rescanned once it has ended (one rescan, however much it wrote), whether
  //     this look comes while it runs or after (the mark's stamp, store/bulk_indexer.h).
  //     Otherwise the file is awaited until it holds still between two looks (a copy
  //     in progress is never written into);
  // then it is opened afresh as at start-up (schema applied, created when missing;
  // an index that holds no file gets the whole tree), and the tree is rescanned
  // against its stored hashes.
  IndexFile follow_index_file() {
    // Asked before the file is looked at (see BulkIndexMark).
    const bool power_up_running = store::bulk_index_running(root_);
    const int64_t power_up_stamp = store::bulk_index_stamp(root_);
    const bool power_up_ended = std::exchange(power_up_stamp_, power_up_stamp) != power_up_stamp;
    auto change = pool_.file_change();
    using Change = store::DatabasePool::FileChange;
    // SQLite answered a read or write of the file (this look's included) that it is
    // damaged: once the file holds still (a copy over it in progress can look so), it
    // is reopened, and set aside if SQLite still finds it damaged, or its full-text
    // index rebuilt when only that is damaged. Retrying on it would never end.
    if (pool_.damage_seen() && !(change && *change == Change::Replaced))
      return held_still() ? reopen_index("The index file was found damaged", DamageMet::Yes)
                          : IndexFile::Awaited;
    // Held read-only since it could not be written when it was opened: once it can
    // be, it is opened again, and what was kept meanwhile is written.
    if (pool_.opened_read_only() && index_write_error() == 0)
      return reopen_index("The index file can be written again");
    if (!change) {
      // Unreadable for now (the failures of the writes say why): looked at again.
      if (index_look_failing_.failed())
        log::debug(kWatcherTarget, "Cannot look at the index file: {}", change.error().full());
      return IndexFile::Same;
    }
    if (index_look_failing_.worked()) log::debug(kWatcherTarget, "The index file can be looked at again");
    if (*change != Change::Replaced) {
      // The file at the path is the one held: a reopen that failed is over.
      reopen_failing_.worked();
      reopen_locked_.worked();
    }
    if (*change == Change::Replaced) {
      settling_.reset();
      if (store::local_index_missing(root_) && store::bulk_index_running(root_)) {
        bulk_index_seen_ = true;  // looked at again once the power-up has ended
        return IndexFile::Awaited;
      }
      return reopen_index("The index file was replaced");
    }
    if (*change == Change::None && !settling_) return IndexFile::Same;
    if (*change == Change::Written && (power_up_running || power_up_ended)) {
      settling_.reset();
      bulk_index_seen_ = true;
      return IndexFile::Same;
    }
    if (*change != Change::None) written_in_place_ = *change;
    if (!held_still()) return IndexFile::Awaited;
    return reopen_index(written_in_place_ == Change::Emptied
                            ? "The index file was emptied"
                            : "The index file was written in place by another process");
  }

  // Why this process may not write the index file now (its errno), 0 when it may: the
  // test SQLite's open makes, without opening the file (closing a descriptor of it
  // would drop the locks SQLite holds on it).
  int index_write_error() const {
    if (::faccessat(AT_FDCWD, store::local_index_path(root_).c_str(), W_OK, AT_EACCESS) == 0) return 0;
    return errno;
  }

  // True once the index file has held still between two looks (size and times); a
  // file another hand is still writing is never taken as it stands.
  bool held_still() {
    const FileLook look = look_at(store::local_index_path(root_));
    if (!settling_ || *settling_ != look) {
      settling_ = look;
      return false;
    }
    settling_.reset();
    return true;
  }

  IndexFile reopen_index(std::string_view why, DamageMet damage_met = DamageMet::No) {
    set_aside_if_damaged(root_, set_aside_failing_, damage_met);
    auto reopened = store::hold_local_index(root_);
    if (!reopened && store::is_busy_error(reopened.error())) {
      if (reopen_locked_.failed())
        log::debug(kWatcherTarget, "The new index is locked by another process; reopened later");
      bulk_index_seen_ = true;  // looked at again soon, even with no change waiting
      return IndexFile::Awaited;
    }
    if (!reopened) {
      // The old file serves on, and the failures met there count. Tried again at
      // each look: told once, and the "reopened" line below tells its end.
      if (reopen_failing_.failed())
        log::error(kWatcherTarget, "Cannot reopen the replaced index: {}", reopened.error().full());
      return IndexFile::Same;
    }
    reopen_locked_.worked();
    reopen_failing_.worked();
    pool_ = std::move(*reopened);
    log::info(kWatcherTarget, "{}: reopened {}", why, display(store::local_index_path(root_)));
    tell_if_read_only();
    // After a whole-tree index the walk only notes the links it meets.
    rescan_index(root_, index_if_empty() ? StoredFiles::NotRead : StoredFiles::Compared);
    record_kept_commits();
    return IndexFile::Reopened;
  }

  // A change given up after its retries (a full disk, a `.tavrin` that cannot be
  // written) is kept. Once a write works again, or a kept change is written by the
  // probe (one attempt every kGivenUpProbe, outside the retry schedule, so a long
  // failure fills no log), the tree is rescanned against the stored hashes: what
  // was given up, and whatever else the failure kept out, is indexed.
  void keep_given_up(const fs::path& path) {
    if (given_up_.empty()) probe_due_ = RetrySchedule::Clock::now() + kGivenUpProbe;
    given_up_.insert(path);
    log::debug(kWatcherTarget, "Kept {}: indexed with a rescan once the index can be written again",
               display(path));
  }

  // A write of the index failed (a full disk, a `.tavrin` that cannot be written):
  // one cause for every change and commit that meets it, told once when it starts
  // and once when it ends (index_written), with how much was kept meanwhile; the
  // retries of each change are not told.
  void write_failed(const Error& error) {
    if (writes_failing_.failed())
      log::error(kWatcherTarget,
                 "The index cannot be written: {}; changes and commits are kept and written once it can be",
                 error.full());
  }

  void probe_kept(RetrySchedule::Clock::time_point now) {
    probe_due_ = now + kGivenUpProbe;
    if (follow_index_file() != IndexFile::Same) return;  // reopened (rescanned) or awaited
    record_kept_commits();  // once written, index_written brings the changes in too
    if (!kept_commits_.empty()) return;  // still failing, or locked
    while (!given_up_.empty()) {
      const fs::path path = *given_up_.begin();
      links_.note(path);
      ChangeBatch batch = process_file_changes(root_, pool_, {path}, ignore_);
      const ChangeResult& result = batch.results.front();
      if (result.outcome == ChangeOutcome::Failed) {
        if (probe_failing_.failed())
          log::debug(kWatcherTarget, "The index still cannot be written: {}", result.error->full());
        return;
      }
      ledger_.insert(ledger_.end(), batch.ledger.begin(), batch.ledger.end());
      if (result.outcome == ChangeOutcome::Indexed || result.outcome == ChangeOutcome::Removed) {
        sync_due_ = true;
        index_written();
        return;
      }
      given_up_.erase(path);  // nothing to write for it: no test of the index
    }
  }

  // A write of the index worked: commits and changes kept before are brought in,
  // the changes given up by a rescan of the tree. A commit made while writes failed
  // counts as kept, whichever way it is recorded: one whose event has not been taken
  // yet is taken now, before the end of the failure is told.
  void index_written() {
    if (writes_failing_.failing()) record_commits(Announce::New);
    record_kept_commits();
    probe_failing_.worked();  // the line below tells it
    const bool rescanning = !given_up_.empty();
    if (writes_failing_.worked()) {
      log::info(kWatcherTarget, "The index can be written again: {} change(s) and {} new commit(s) kept{}",
                changes_kept_.size(), commits_kept_.size(),
                rescanning ? fmt::format("; rescanning {}", display(root_)) : std::string());
      changes_kept_.clear();
      commits_kept_.clear();
    }
    if (!rescanning) return;
    given_up_.clear();
    rescan(root_, StoredFiles::Compared);
  }

  // A change kept until the index can take it (`why` it cannot now): not a failure.
  void wait_for_index(const fs::path& path, std::string_view why) {
    auto pause = retries_.locked(path, RetrySchedule::Clock::now());
    log::debug(kWatcherTarget, "{}; {} waits {} ms", why, display(path),
               std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
  }
  void await_index(const fs::path& path) { wait_for_index(path, "Index file being replaced"); }

  // A power-up that wrote while this daemon did may have stored a file as it
  // read it before the daemon's newer write: once it is done, the tree is
  // compared with the index again.
  void check_bulk_index_done() {
    if (!bulk_index_seen_ || store::bulk_index_running(root_)) return;
    bulk_index_seen_ = false;
    rescan(root_, StoredFiles::Compared);
  }

  void index_all_reported() {
    while (work_.reported_size() > 0) index_batch(work_.take_reported());
  }

  void index_next_batch() { index_batch(work_.take(WorkQueue::Clock::now())); }

  void index_batch(const std::vector<fs::path>& paths) {
    if (paths.empty()) return;
    if (follow_index_file() == IndexFile::Awaited) {
      for (const auto& path : paths) await_index(path);
      return;
    }
    // While a power-up runs, each transaction is kept to a few files, so that it
    // gets the write lock soon when it takes the index over.
    if (store::bulk_index_running(root_)) bulk_index_seen_ = true;
    if (paths.size() > kBatchBesidePowerUp && bulk_index_seen_) {
      for (size_t at = 0; at < paths.size(); at += kBatchBesidePowerUp)
        index_batch(std::vector<fs::path>(
            paths.begin() + static_cast<long>(at),
            paths.begin() + static_cast<long>(std::min(paths.size(), at + kBatchBesidePowerUp))));
      return;
    }
    for (const auto& path : paths) links_.note(path);
    ChangeBatch batch = process_file_changes(root_, pool_, paths, ignore_);
    ledger_.insert(ledger_.end(), batch.ledger.begin(), batch.ledger.end());
    if (ledger_.size() > kLedgerLimit)
      ledger_.erase(ledger_.begin(), ledger_.begin() + static_cast<long>(ledger_.size() - kLedgerLimit));
    // Failures met because the index file was replaced during the batch are no
    // failures of the changes: they go into the new file.
    std::optional<IndexFile> replaced;
    bool written = false;
    for (auto& result : batch.results) {
      if (result.outcome != ChangeOutcome::Failed) {
        retries_.succeeded(result.path);
        sync_due_ = true;
        written = written || result.outcome == ChangeOutcome::Indexed ||
                  result.outcome == ChangeOutcome::Removed;
        continue;
      }
      if (!replaced) replaced = follow_index_file();
      if (*replaced == IndexFile::Reopened) {
        work_.add_reported(result.path, WorkQueue::Clock::now());
        continue;
      }
      if (*replaced == IndexFile::Awaited) {
        await_index(result.path);
        continue;
      }
      if (store::is_busy_error(*result.error)) {
        // Not a failure: another process holds the index for now.
        wait_for_index(result.path, "Index locked by another process");
        continue;
      }
      write_failed(*result.error);
      changes_kept_.insert(result.path);
      if (!retries_.failed(result.path, RetrySchedule::Clock::now())) keep_given_up(result.path);
    }
    if (written) index_written();
  }

  // Events taken before the next batch is indexed.
  static constexpr size_t kDrainLimit = 65536;
  // Files written in one transaction while a power-up of the project runs.
  static constexpr size_t kBatchBesidePowerUp = 4;
  // How often the daemon looks whether a power-up it wrote beside has ended.
  static constexpr std::chrono::milliseconds kBulkIndexPoll{500};
  // How often the daemon looks at its own files without an event (look_at_own_files),
  // and how soon again while its index, written by another hand, settles.
  static constexpr std::chrono::milliseconds kOwnFilesLook{1000};
  static constexpr std::chrono::milliseconds kSettleLook{250};
  // How often a change given up is tried once, to learn whether the index can be
  // written again.
  static constexpr std::chrono::milliseconds kGivenUpProbe{2000};

  fs::path root_;
  store::DatabasePool pool_;
  LoopGuard guard_;
  CommitWindow commits_;
  std::chrono::milliseconds debounce_;
  store::IgnoreMatcher ignore_;
  // Reported removals, each taken once its time has come.
  std::map<fs::path, RetrySchedule::Clock::time_point> removals_;
  // When the tree's selection is next compared with the index (an ignore file changed).
  std::optional<RetrySchedule::Clock::time_point> selection_due_;
  LinkTargets links_;
  OwnWrites own_writes_;
  WorkQueue work_;
  std::vector<store::EvolutionEntry> ledger_;  // not saved yet: at most the newest 50
  RetrySchedule retries_;
  bool sync_due_ = false;
  bool commit_since_sync_ = false;
  bool ready_ = false;
  bool bulk_index_seen_ = false;  // a power-up ran while this daemon wrote
  Ground ground_;
  int64_t power_up_stamp_ = 0;  // the power-up mark's stamp at the last look at the index file
  RetrySchedule::Clock::time_point own_files_due_{};  // the next look_at_own_files
  // The index file as last seen while it settles after another hand wrote it, and
  // how it was written.
  std::optional<FileLook> settling_;
  store::DatabasePool::FileChange written_in_place_ = store::DatabasePool::FileChange::Written;
  std::set<fs::path> given_up_;                   // kept until the index can be written again
  std::vector<std::string> kept_commits_;         // commit ids not in the index yet, oldest first
  std::set<std::string> commits_seen_;            // every new commit id taken since the start
  // What met the index failing to be written since the failure started.
  std::set<fs::path> changes_kept_;
  std::set<std::string> commits_kept_;
  RetrySchedule::Clock::time_point probe_due_{};  // the next probe of a kept change or commit
  // States that keep failing at each look, each told once when it starts and ends.
  LastingFailure unreachable_;          // a folder of the ground may not be read or written
  LastingFailure manifest_missing_;     // the manifest is missing
  LastingFailure index_look_failing_;   // the index file cannot be looked at
  LastingFailure reopen_failing_;       // the replaced index cannot be reopened
  LastingFailure reopen_locked_;        // the new index is locked by another process
  LastingFailure probe_failing_;        // a kept change still cannot be written
  LastingFailure writes_failing_;       // the index cannot be written
  LastingFailure set_aside_failing_;    // a damaged index cannot be examined or set aside
  LastingFailure read_only_;            // the index is held read-only: it could not be written
};

fs::path resolved_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (!ec) return canonical;
  return fs::absolute(root, ec).lexically_normal();
}

std::string normalised(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return lossy_utf8((ec ? path : absolute).lexically_normal().native());
}

}  // namespace

// ---------------------------------------------------------------------------

fs::path watcher_lock_path(const fs::path& root) { return root / ".tavrin" / "watcher.lock"; }

std::optional<uint32_t> parse_lock_pid(std::string_view text) {
  std::string trimmed(trim_unicode(text));
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> running_watcher_pid(const fs::path& root) {
  auto text = read_file(watcher_lock_path(root));
  if (!text) return std::nullopt;
  auto pid = parse_lock_pid(*text);
  if (!pid || !platform::pid_is_running(*pid)) return std::nullopt;
  return pid;
}

Result<void> acquire_watcher_lock(const fs::path& root) {
  const fs::path lock = watcher_lock_path(root);
  UniqueFd folder = TRY(lock_data_folder(root));
  auto cannot = [&](int err) {
    return fail(write_error(err, lock).context(fmt::format("Cannot write watcher lock {}", display(lock))));
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd file{::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (file.valid()) return write_new_lock(lock, file.get());
    if (errno != EEXIST) return cannot(errno);
    if (auto text = read_file(lock)) {
      if (auto pid = parse_lock_pid(*text)) {
        if (platform::pid_is_running(*pid)) return fail("Watcher daemon is already running under PID: {}", *pid);
        log::warn(kWatcherTarget, "Stale watcher lock found for dead PID {}. Evicting lock.", *pid);
      }
    }
    // A lock that cannot be removed (a .tavrin this user may not write) cannot be
    // replaced either: that is the cause, not the name taken.
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) return cannot(errno);
  }
  // Another watcher took the name each time it was freed.
  return cannot(EEXIST);
}

void OwnWrites::remember(const std::vector<context::WrittenFile>& files) {
  for (const auto& file : files) digests_[normalised(file.path)] = sha256_hex(file.bytes);
}

bool OwnWrites::holds_own_bytes(const fs::path& path) const {
  auto it = digests_.find(normalised(path));
  if (it == digests_.end()) return false;
  auto bytes = read_file(path);
  return bytes && sha256_hex(*bytes) == it->second;
}

Result<void> run_watcher(const fs::path& given_root) {
  const Timestamp started = now_utc();
  const fs::path root = resolved_root(given_root);
  TRY_VOID(acquire_watcher_lock(root));
  const CommitWindow commits = commit_window(root, started);

  auto manifest = store::load_manifest(root);
  if (!manifest) {
    // Only a manifest that cannot be read is "not found"; one that reads, met by a
    // lock or a write-back that failed, is named by the cause alone.
    const bool readable = bool(store::read_manifest(root));
    return fail(std::move(manifest).error().context(
        readable ? "Cannot start watcher" : "Cannot start watcher: manifest not found"));
  }
  const store::ManifestConfig config = manifest->config;
  const uint64_t debounce = std::min(config.watcher_debounce_ms, kMaxDebounceMs);

  // Before anything reads the index (the backup first).
  LastingFailure set_aside_at_start;
  set_aside_if_damaged(root, set_aside_at_start);
  if (config.auto_backup) {
    log::info(kWatcherTarget, "Auto-backup before watch start …");
    TRY_VOID(store::backup_workspace(root));
  }
  console::print("  {} Debounce: {}ms  |  Loop guard: {}× in {}s\n", styled("cfg").dimmed(),
                 config.watcher_debounce_ms, config.loop_guard_threshold,
                 config.loop_guard_window_sec);

  auto channel = std::make_shared<EventChannel>();
  auto watcher = TRY(FileWatcher::start(root, channel,
                                        std::chrono::milliseconds(static_cast<int64_t>(debounce))));
  LoopGuard guard(window_from_config(config.loop_guard_window_sec), config.loop_guard_threshold);
  // The schema is applied (a no-op when present) so that a project whose index
  // was never built still gets its changes recorded.
  auto pool = TRY(store::hold_local_index(root));

  console::print("\n  {} Watching for changes. Press {} to stop.\n\n", styled("👁", Color::Cyan),
                 styled("Ctrl-C").bold());
  Daemon daemon(root, std::move(pool), std::move(guard), commits,
                std::chrono::milliseconds(static_cast<int64_t>(debounce)));
  daemon.tell_if_read_only();
  const bool indexed_whole = daemon.index_if_empty();
  daemon.sync_brain();
  console::print("  Brain synced -- TAVRIN_CONTEXT.md, CLAUDE.md, .cursorrules, KI updated\n");
  daemon.catch_up(indexed_whole);
  auto ran = daemon.run(*channel);
  // An orderly end: the watcher thread may be waiting for room in the channel.
  channel->close();
  watcher->stop();
  return ran;
}

}  // namespace tavrin::daemon
