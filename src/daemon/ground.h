// What the watch daemon stands on: the project folder it watches, and the
// project's .tavrin folder with the daemon's lock, the manifest and the index.
//
// Either can go while the daemon runs (`rm -rf .tavrin`, the project folder
// renamed or removed). A daemon that went on would fail every later change on
// paths that lead nowhere, and with its lock gone a second daemon could start
// beside it. So the daemon looks whether its ground still stands before it
// works on what it took, and at least every kLookEvery while it waits (the
// watcher wakes it at once when it sees the root or the root's .tavrin folder
// go), and stops with a message that says what went.
//
// Judged by identity (device and inode) against what stood at start, so that a
// folder renamed away and another one made in its place counts as gone. The
// daemon holds both folders open, so that neither inode can be freed and taken
// by a new folder made at the same path (`rm -rf .tavrin && mkdir .tavrin`):
//   - the root's path leads nowhere or to another folder: the project folder
//     was moved or removed;
//   - <root>/.tavrin leads nowhere or to another folder: the data folder was
//     removed or replaced.
// Neither stops the daemon while it can still work and be told apart:
//   - a folder it may not read or write (EACCES, EPERM: `chmod 000 .tavrin`, a
//     folder above the root it may not search) is no removal, and nothing is
//     lost by waiting: the daemon works on nothing until access returns, then
//     goes on (the kernel's queue of events, should it overflow meanwhile, brings
//     a rescan). Whether the folder is still the one of the start is not known
//     until then, and is judged then;
//   - the manifest missing from a .tavrin that stands: the daemon goes on (a
//     change is still indexed; the bridge answers 500 until it is back). Told
//     only when still missing kManifestRecheck later, at a later look: saves
//     rename a new manifest over the old one, so it is never missing for a moment,
//     and a writer that does otherwise is not reported.
// Pure of the clock: the caller gives the time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/fs.h"

namespace tavrin::daemon {

class Ground {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLookEvery{1000};
  static constexpr std::chrono::milliseconds kManifestRecheck{250};

  // Notes the identities of the root and of its .tavrin folder as they are now.
  explicit Ground(std::filesystem::path root);

  // What a look found while the daemon may go on.
  enum class Standing {
    Whole,            // the root, its .tavrin folder and the manifest in it
    ManifestMissing,  // still missing at the recheck
    Unreachable,      // a folder the daemon may not read or write
  };
  struct Look {
    Standing standing = Standing::Whole;
    std::string why;  // what is wrong, for the log (paths shown masked): empty when Whole
  };

  // Looks at the ground (a few stats). Fails once it is gone, with the error
  // the daemon stops with: it names what went, and how to go on.
  Result<Look> check(Clock::time_point now);
  // The latest time of the next look, though nothing happens meanwhile.
  Clock::time_point next_look() const;

 private:
  // A folder as it stood at start, held open.
  struct Held {
    UniqueFd fd;
    std::optional<FileIdentity> identity;  // none when nothing stood there
    explicit Held(const std::filesystem::path& folder);
  };

  std::filesystem::path root_;
  Held root_folder_;
  Held data_folder_;
  Clock::time_point last_look_{};
  std::optional<Clock::time_point> manifest_missing_since_;
};

}  // namespace tavrin::daemon
