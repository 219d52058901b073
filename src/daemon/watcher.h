// The file watcher: changes under a project root, classified, throttled per
// path and handed to the watch daemon through a bounded channel.
//
// One thread owns an inotify instance with one watch per folder of the tree
// (inotify is not recursive by itself). A folder that appears later, made or
// moved in, is watched and scanned at once, so files written into it before its
// watch existed still arrive as events. Folders whose every path would be
// dropped anyway (the project's own .tavrin, build output under target/, the
// inside of .git but its branch refs and its info folder, which holds the
// `exclude` ignore file) get no watch at all, so the daemon's own writes into
// .tavrin never even reach the kernel queue.
//
// The repository's git folders are watched wherever git keeps them, as git
// finds them from the root (store::git_folders): a linked worktree's `.git` is a
// file, and its own git folder (HEAD, COMMIT_EDITMSG) and the common one (the
// branches) lie outside it. HEAD's log is not watched: every move of HEAD shows
// in HEAD, COMMIT_EDITMSG or a branch already, and one more event per move
// would make the loop guard fire at ordinary use of git. A path in them is classified by its name in
// git's layout, as if it were in the root's own `.git` (see classified_text).
//
// Which notifications count:
//   close after write (IN_CLOSE_WRITE)  Created when the file was created since
//                                       it was last seen, else Modified; a file
//                                       is taken only once its write is finished
//   rename into place (IN_MOVED_TO)     Modified
//   rename away, delete                 Removed
//   creation of a file (IN_CREATE)      nothing yet: its close after write follows
//   creation of a symbolic or hard link Created (nothing is written to it)
// Reads and attribute changes are never watched. A folder's scan reports its
// files and its symbolic links. A folder this user may not read (EACCES, EPERM:
// made 0700 by another user) is logged once (the folders met at one look, one
// line) and tried again every second; once it can be read it is watched, and the
// daemon is asked to compare it with the index (a rescan of the folder).
//
// Classification works on the path text below the root (with its leading "/"),
// so a root that itself lies under a folder named "target" loses nothing:
//   dropped     the project's own ".tavrin" folder; any path containing
//               "/target/", "\target\", ".git/objects", ".git\objects",
//               ".tavrin/backups" or ".tavrin\backups", or ending ".tmp";
//               anything inside a ".git" folder but the three names below
//               and the root's own ".git/info/exclude" (the reported kind)
//   GitCommit   a path ending "COMMIT_EDITMSG", and a branch ref of the root's
//               own repository (".git/refs/heads/..."), which git moves into
//               place as the last step of a commit (the message file and the
//               reflogs are written before the commit is in place)
//   BranchSwitch  a path ending ".git/HEAD" or ".git\HEAD"
//
// Throttle: per path, on both edges. The first event of a path passes at once;
// an event within `debounce` of the last one passed is held, and the path's
// latest held kind is passed once the window has run out, so the last change
// of a burst is never lost.
//
// Channel: a bounded queue (256 by default) with a blocking send; while the
// daemon is busy or paused the watcher thread waits in the send and the kernel
// queues further notifications.
//
// Ground: when the root itself is moved or removed, or its ".tavrin" folder is
// removed or moved away, the watcher wakes the daemon (EventChannel::wake), which
// then looks at once whether it can go on (daemon/ground.h).
//
// Overflow: when more notifications wait than the kernel keeps
// (fs.inotify.max_queued_events), it drops them and says so once (IN_Q_OVERFLOW).
// The watcher then watches again every folder of the tree (folders made
// meanwhile had no watch yet) and asks the daemon for a rescan of the root
// through the channel. That request never waits for room: it is a flag that
// the next receive hands out first, and any number of overflows before it is
// taken make one rescan.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "store/git.h"

namespace tavrin::daemon {

enum class ChangeKind : uint8_t {
  Modified = 0,
  Created = 1,
  Removed = 2,
  GitCommit = 3,
  BranchSwitch = 4,
  // The kernel dropped notifications: the folder (the root) must be compared
  // with the index again. Never made from a path; see EventChannel::request_rescan.
  Rescan = 5,
};

std::string_view change_kind_name(ChangeKind kind);

// One change handed to the daemon: the watched root joined with the entry's
// path below it, and what happened to it.
struct WatchEvent {
  std::filesystem::path path;
  ChangeKind kind;

  bool operator==(const WatchEvent&) const = default;
};

inline constexpr size_t kEventChannelCapacity = 256;

// A bounded first-in-first-out queue of events between threads.
class EventChannel {
 public:
  explicit EventChannel(size_t capacity = kEventChannelCapacity) : capacity_(capacity) {}

  // Waits while the queue is full; false (the event discarded) once closed.
  bool send(WatchEvent event);
  // Waits for the next event; nothing once closed and drained.
  std::optional<WatchEvent> receive();
  // The next event when one is queued, without waiting.
  std::optional<WatchEvent> try_receive();
  // Waits at most `timeout` for the next event.
  std::optional<WatchEvent> receive_for(std::chrono::milliseconds timeout);
  // Asks for a Rescan event of `folder`, handed out by the next receive ahead of
  // queued events, without waiting for room. A request made while one is still
  // pending is merged into it: the nearest folder that holds both is rescanned.
  void request_rescan(std::filesystem::path folder);
  // Ends the receiver's wait without an event: a receive that finds nothing queued
  // returns nothing at once, so that the receiver looks now at what it would
  // otherwise look at later (the daemon's ground, daemon/ground.h).
  void wake();
  // Wakes every waiter; later sends fail, queued events can still be received.
  void close();
  bool closed() const;
  size_t size() const;

 private:
  std::optional<WatchEvent> pop_locked();

  size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<WatchEvent> queue_;
  std::optional<std::filesystem::path> rescan_;
  bool woken_ = false;
  bool closed_ = false;
};

// The path text classified: `path` below `root` with a leading "/" (the whole
// path when it does not lie below the root), invalid UTF-8 replaced by U+FFFD.
std::string text_below_root(const std::filesystem::path& root, const std::filesystem::path& path);

// The text a path is classified by: inside one of the repository's git folders
// `git`, its name there as if that folder were the root's own ".git"
// ("/.git/HEAD", "/.git/refs/heads/main"); elsewhere text_below_root. Nothing
// for a path in the common folder that is another checkout's (the main
// worktree's HEAD, its COMMIT_EDITMSG, HEAD's log), nor for the common folder's
// objects and the other worktrees' folders.
std::optional<std::string> classified_text(const std::filesystem::path& root,
                                           const std::optional<store::GitFolders>& git,
                                           const std::filesystem::path& path);

// The kind a notification of the path text below the root (see text_below_root)
// stands for: GitCommit and BranchSwitch by name whatever was reported, else
// `reported`; nothing when the path is dropped or nothing was reported.
std::optional<ChangeKind> classify_path(std::string_view below,
                                        std::optional<ChangeKind> reported);

// Whether a folder (text below the root) gets a watch: false when nothing
// below it could ever be classified into an event.
bool watches_folder(std::string_view below);

// The per-path throttle; pure state, the caller gives the time.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(std::chrono::milliseconds window) : window_(window) {}

  // The event to pass now, or nothing when it falls within `window` of the
  // path's last passed event (equal counts as within); a held event comes back
  // from take_due once the window has run out.
  std::optional<WatchEvent> offer(WatchEvent event, Clock::time_point now);
  // Held events whose window has run out, in the order they were first held.
  std::vector<WatchEvent> take_due(Clock::time_point now);
  // When the earliest held event falls due.
  std::optional<Clock::time_point> next_due() const;
  size_t tracked_paths() const { return paths_.size(); }

 private:
  struct PathState {
    Clock::time_point last_passed;
    std::optional<ChangeKind> held;
    uint64_t held_order = 0;
  };
  void prune(Clock::time_point now);

  std::chrono::milliseconds window_;
  std::map<std::filesystem::path, PathState> paths_;
  uint64_t next_order_ = 0;
  std::optional<Clock::time_point> last_prune_;
};

// The watcher thread with its inotify instance. Events go into the channel
// until stop() or destruction.
class FileWatcher {
 public:
  // Sets up the recursive watch of `root` and of the git folders of the
  // repository holding it, and starts the thread. Fails with
  // "Failed to create watcher" (no inotify instance) or "Failed to watch project
  // root" (the root is missing, not a folder or unreadable), each over the
  // operating-system error. Folders below the root that cannot be watched are
  // logged and left out.
  static Result<std::unique_ptr<FileWatcher>> start(const std::filesystem::path& root,
                                                    std::shared_ptr<EventChannel> channel,
                                                    std::chrono::milliseconds debounce);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Ends the thread (a send blocked on a full channel ends when the channel closes).
  void stop();
  // Folders currently watched.
  size_t watched_folders() const;

 private:
  class Impl;
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::daemon
