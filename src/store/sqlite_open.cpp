#include "store/sqlite_open.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <string_view>

#include "common/fs.h"

namespace tavrin::store {

namespace {

struct Refusal {
  std::string path;
  std::string_view kind;
};

// Set by the open that SQLite makes on this thread (its VFS calls back on the
// thread that runs the statement), read where that statement's error is made.
thread_local std::optional<Refusal> refused_open;

// SQLite's "open" system call: open(2)'s signature, errno set on failure.
int open_for_sqlite(const char* name, int flags, int mode) {
  if (std::strcmp(name, "/dev/urandom") == 0) return ::open(name, flags, mode);
  std::string_view refused;
  const int fd = open_without_waiting(name, flags, static_cast<unsigned>(mode), /*folders=*/true, &refused);
  if (fd < 0 && !refused.empty()) refused_open = Refusal{name, refused};
  return fd;
}

}  // namespace

void install_sqlite_open_check() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  // The unix VFSes share one table of system calls, so the default one's setting
  // holds for every one of them.
  if (vfs && vfs->iVersion >= 3 && vfs->xSetSystemCall)
    vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_for_sqlite));
}

std::optional<Error> take_sqlite_open_refusal() {
  if (!refused_open) return std::nullopt;
  Refusal refusal = std::move(*refused_open);
  refused_open.reset();
  return not_regular_file(refusal.kind).context(fmt::format("Cannot open {}", refusal.path));
}

}  // namespace tavrin::store
