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
//     removed or replaced;
//   - the manifest is missing from a .tavrin that stands: gone only when it is
//     still missing kManifestRecheck later, at a later look. Saves rename a
//     new manifest over the old one, so it is never missing for a moment; the
//     recheck keeps a writer that does otherwise from stopping the daemon.
// Pure of the clock: the caller gives the time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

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

  // Looks at the ground (a few stats). Fails once it is gone, with the error
  // the daemon stops with: it names what went, and how to go on.
  Result<void> check(Clock::time_point now);
  // The latest time of the next look, though nothing happens meanwhile.
  Clock::time_point next_look() const;

 private:
  // A folder as it stood at start, held open.
  struct Held {
    UniqueFd fd;
    std::optional<FileIdentity> identity;  // none when nothing stood there
    explicit Held(const std::filesystem::path& folder);
    bool still_at(const std::filesystem::path& folder) const;
  };

  std::filesystem::path root_;
  Held root_folder_;
  Held data_folder_;
  Clock::time_point last_look_{};
  std::optional<Clock::time_point> manifest_missing_since_;
};

}  // namespace tavrin::daemon
