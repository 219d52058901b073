// What a look at a path tells of the file there without reading it, and a value read
// from files kept for as long as every one of them looks the same.
//
// A FileStamp is one stat(): what stands at the path (nothing, a file, a folder, a
// link), which file it is (device and inode), its mode and owners, and for a file
// its size and its modification and change times to the nanosecond. Whatever writes
// a file moves at least one of these: a rename puts another inode at the path, a
// write in place moves both times, chmod and chown move the change time. A folder
// is stamped by what it is, not by its entries: a folder's times move whenever an
// entry is made or removed, and the readers here name the entries they depend on.
//
// One catch, as in git's index: a file's times move in steps of the kernel's clock
// tick (and of the file system's own precision), so a second write within the step
// of the first, of the same size, leaves the stamp as it was. A stamp therefore
// vouches for what was read only when the file's times lie well before the moment
// its stamp was taken (settled_before): any later write then lands on a later time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/time.h"

namespace tavrin {

struct FileStamp {
  enum class Kind : uint8_t { Absent, File, Folder, Link, Other };
  Kind kind = Kind::Absent;
  uint32_t mode = 0;
  uint32_t uid = 0, gid = 0;
  uint64_t device = 0, inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0, changed_ns = 0;  // zero for a folder

  bool operator==(const FileStamp&) const = default;

  // Whether a write made after `moment` cannot leave this stamp as it is: the times
  // lie a clock tick (two seconds on a file system that keeps whole seconds) before
  // it. Always true for what has no times (nothing, a folder).
  bool settled_before(Timestamp moment) const;
};

enum class FollowLinks { No, Yes };

// The stamp of what stands at `path` (stat, or lstat with FollowLinks::No): Absent
// when nothing does (ENOENT, or a file where a folder is on the way); none when the
// look fails otherwise (no access), which vouches for nothing.
std::optional<FileStamp> stamp_file(const std::filesystem::path& path,
                                    FollowLinks follow = FollowLinks::No);

// The stamps of a list of paths, in the order they were taken.
class PathStamps {
 public:
  // Stamps `path` and keeps it; false (and nothing kept) when the look vouches for nothing.
  bool add(const std::filesystem::path& path, FollowLinks follow = FollowLinks::No);
  // The stamp last added.
  const FileStamp& last() const { return entries_.back().second; }
  bool settled_before(Timestamp moment) const;
  bool operator==(const PathStamps&) const = default;

 private:
  std::vector<std::pair<std::filesystem::path, FileStamp>> entries_;
};

// One value read from files, with the stamps those files had before it was read.
// Thread-safe. The caller stamps, looks for a value kept under the same stamps, and
// otherwise reads and offers what it read: it is kept only when every stamp had
// settled before the stamps were taken, so that a write the read did not see cannot
// hide behind them.
template <class T>
class StampedValue {
 public:
  std::optional<T> find(const PathStamps& stamps) const {
    std::lock_guard lock(mu_);
    if (kept_ && kept_->first == stamps) return kept_->second;
    return std::nullopt;
  }
  // `stamps` taken at `taken_at`, before the value was read.
  void offer(PathStamps stamps, Timestamp taken_at, const T& value) {
    std::lock_guard lock(mu_);
    if (stamps.settled_before(taken_at))
      kept_.emplace(std::move(stamps), value);
    else
      kept_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<PathStamps, T>> kept_;
};

}  // namespace tavrin
