// What can befall a project's index under a running `watch`, made for real: an
// older copy put over it in place, the file emptied, writes that fail.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "store/database.h"
#include "store/sqlite_backup.h"
#include "support/test_support.h"

namespace tavrin::test {

inline fs::path index_of(const fs::path& root) { return root / ".tavrin/index.sqlite"; }

// The index as it is now, copied through SQLite (one committed state).
inline std::string index_copy(const fs::path& root, const fs::path& aside) {
  std::error_code ec;
  fs::remove(aside, ec);
  auto copied = store::backup_database(index_of(root), aside);
  EXPECT_TRUE(copied) << (copied ? "" : copied.error().full());
  return read_text(aside);
}

// Puts `bytes` in place of the index's, as `cp` or `: >` does: the same file,
// truncated and written. Done while holding SQLite's exclusive lock, so that no
// transaction of the daemon is caught half written (the daemon is then between
// two writes, as when a user copies a backup over an index at rest).
inline void overwrite_index_in_place(const fs::path& root, const std::string& bytes) {
  const fs::path index = index_of(root);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  auto lock = store::Connection::open(index, {.mode = store::OpenMode::ReadWrite});
  ASSERT_TRUE(lock) << lock.error().full();
  ASSERT_TRUE(lock->exec("BEGIN EXCLUSIVE")) << "the index stayed locked";
  {
    std::ofstream out(index, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  (void)lock->exec("ROLLBACK");
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino) << "the index must stay the same file";
  ASSERT_EQ(static_cast<size_t>(after.st_size), bytes.size());
}

// While it lives, every write of the project's index fails, as with a full disk
// or a `.tavrin` that cannot be written: a folder stands where SQLite makes the
// index's rollback journal, so no transaction can begin to write (reads fail too:
// SQLite looks at the journal for a crashed writer's pages). A real failure of the
// file system, met through the daemon's own code; it needs neither a mount, which
// a container may not allow, nor a fault seam in the program.
class IndexWritesFail {
 public:
  // Made between two transactions (a journal of the daemon's stands there while it
  // writes), under SQLite's exclusive lock.
  explicit IndexWritesFail(const fs::path& root) : journal_(root / ".tavrin/index.sqlite-journal") {
    auto lock = store::Connection::open(index_of(root), {.mode = store::OpenMode::ReadWrite});
    EXPECT_TRUE(lock && lock->exec("BEGIN EXCLUSIVE")) << "the index stayed locked";
    std::error_code ec;
    EXPECT_TRUE(fs::create_directory(journal_, ec)) << ec.message();
    if (lock) (void)lock->exec("ROLLBACK");
  }
  ~IndexWritesFail() { end(); }
  IndexWritesFail(const IndexWritesFail&) = delete;
  IndexWritesFail& operator=(const IndexWritesFail&) = delete;
  // Writes work again.
  void end() {
    std::error_code ec;
    fs::remove(journal_, ec);
  }

 private:
  fs::path journal_;
};

}  // namespace tavrin::test
