#include "common/file_stamp.h"

#include <sys/stat.h>

#include <cerrno>

namespace tavrin {

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

int64_t nanoseconds(const struct timespec& t) { return t.tv_sec * kSecondNs + t.tv_nsec; }

FileStamp::Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileStamp::Kind::File;
  if (S_ISDIR(mode)) return FileStamp::Kind::Folder;
  if (S_ISLNK(mode)) return FileStamp::Kind::Link;
  return FileStamp::Kind::Other;
}

}  // namespace

bool FileStamp::settled_before(Timestamp moment) const {
  if (kind == Kind::Absent || kind == Kind::Folder) return true;
  // File times come from the kernel's coarse clock, which lags the clock by up to a
  // tick (10 ms at the slowest common rate); a file system that keeps whole seconds
  // (or two, as FAT does) shows as times without a fraction.
  const bool whole_seconds = modified_ns % kSecondNs == 0 && changed_ns % kSecondNs == 0;
  const int64_t margin_ns = whole_seconds ? 2 * kSecondNs : 100'000'000;
  const int64_t before = moment.time_since_epoch().count() - margin_ns;
  return modified_ns < before && changed_ns < before;
}

std::optional<FileStamp> stamp_file(const std::filesystem::path& path, FollowLinks follow) {
  struct stat st {};
  const int rc = follow == FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    return std::nullopt;
  }
  FileStamp stamp;
  stamp.kind = kind_of(st.st_mode);
  stamp.mode = st.st_mode;
  stamp.uid = st.st_uid;
  stamp.gid = st.st_gid;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  if (stamp.kind != FileStamp::Kind::Folder) {
    stamp.size = st.st_size;
    stamp.modified_ns = nanoseconds(st.st_mtim);
    stamp.changed_ns = nanoseconds(st.st_ctim);
  }
  return stamp;
}

bool PathStamps::add(const std::filesystem::path& path, FollowLinks follow) {
  auto stamp = stamp_file(path, follow);
  if (!stamp) return false;
  entries_.emplace_back(path, *stamp);
  return true;
}

bool PathStamps::settled_before(Timestamp moment) const {
  for (const auto& [path, stamp] : entries_)
    if (!stamp.settled_before(moment)) return false;
  return true;
}

}  // namespace tavrin
