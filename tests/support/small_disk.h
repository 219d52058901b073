// A small file system of its own (tmpfs) mounted on a folder, to meet a full disk for
// real. Mounting needs the right to mount (root here); where it is refused, the test
// skips. The mount goes with the value, also when the test fails, and lazily, so that
// a process that still holds files in it (a daemon) does not keep it.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace tavrin::test {

class SmallDisk {
 public:
  // None when the folder cannot be mounted on.
  static std::unique_ptr<SmallDisk> mount(const std::filesystem::path& folder, size_t bytes) {
    const std::string options = fmt::format("size={},mode=0755", bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return nullptr;
    return std::unique_ptr<SmallDisk>(new SmallDisk(folder));
  }
  ~SmallDisk() {
    free_room();
    ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Takes all the room left with one file, page by page down to the last byte.
  // True when the disk is full.
  bool fill() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(64 * 1024, 'f');
    int error = 0;
    for (size_t piece : {block.size(), size_t{4096}, size_t{1}}) {
      for (;;) {
        if (::write(fd, block.data(), piece) >= 0) continue;
        error = errno;
        if (error != EINTR) break;
      }
    }
    ::close(fd);
    return error == ENOSPC;
  }
  void free_room() const { ::unlink(filler().c_str()); }
  // Gives back `bytes` of what fill() took (the disk keeps its pages, so a little more).
  bool free_bytes(off_t bytes) const {
    struct stat st {};
    return ::stat(filler().c_str(), &st) == 0 && st.st_size >= bytes &&
           ::truncate(filler().c_str(), st.st_size - bytes) == 0;
  }

 private:
  explicit SmallDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path filler() const { return folder_ / "filler"; }
  std::filesystem::path folder_;
};

}  // namespace tavrin::test
