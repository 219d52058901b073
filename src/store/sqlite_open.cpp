#include "store/sqlite_open.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "common/fs.h"

namespace tavrin::store {

namespace {

struct Refusal {
  std::string path;
  std::string_view kind;
};

// Set by the opens that SQLite makes on this thread (its VFS calls back on the
// thread that runs the statement), read where that statement's error is made.
thread_local uint64_t refusals_made = 0;
thread_local std::optional<Refusal> latest_refusal;

// The devices SQLite itself opens by these names (see the header).
bool sqlite_own_device(std::string_view name) { return name == "/dev/null" || name == "/dev/urandom"; }

// SQLite's "open" system call: open(2)'s signature, errno set on failure.
int open_for_sqlite(const char* name, int flags, int mode) {
  if (sqlite_own_device(name)) return ::open(name, flags | O_NOCTTY, mode);
  std::string_view refused;
  const int fd = open_without_waiting(name, flags, static_cast<unsigned>(mode), /*folders=*/true, &refused);
  if (fd < 0 && !refused.empty()) {
    latest_refusal = Refusal{name, refused};
    ++refusals_made;
  }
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

RefusedOpens::RefusedOpens() : since_(refusals_made) {}

std::optional<Error> RefusedOpens::latest() const {
  if (refusals_made == since_ || !latest_refusal) return std::nullopt;
  return not_regular_file(latest_refusal->kind).context(fmt::format("Cannot open {}", latest_refusal->path));
}

}  // namespace tavrin::store
