// What can befall a project's index under a running `watch`, made for real: an
// older copy put over it in place, the file emptied, writes that fail, damage.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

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

// Damage as SQLite meets it: the file cut short (a crash of the disk, `truncate`),
// a page overwritten with bytes of no page (a bad sector, a stray write), or no
// database at all. Each is made in place (the same file), under SQLite's exclusive
// lock as above, so a running daemon is caught between two writes.
struct IndexDamage {
  const char* name;
  std::function<void(const fs::path& root)> make;
};

inline void PrintTo(const IndexDamage& damage, std::ostream* os) { *os << damage.name; }

inline void truncate_index(const fs::path& root, uintmax_t size) {
  const fs::path index = index_of(root);
  ASSERT_GT(fs::file_size(index), size) << "the index must be larger than what is kept";
  auto lock = store::Connection::open(index, {.mode = store::OpenMode::ReadWrite});
  ASSERT_TRUE(lock) << lock.error().full();
  ASSERT_TRUE(lock->exec("BEGIN EXCLUSIVE")) << "the index stayed locked";
  fs::resize_file(index, size);
  (void)lock->exec("ROLLBACK");
}

// The page in the middle of the file, after a VACUUM has left every page in use
// by a table or an index, overwritten with bytes that no page holds.
inline void garble_middle_page(const fs::path& root) {
  const fs::path index = index_of(root);
  {
    auto conn = store::Connection::open(index, {.mode = store::OpenMode::ReadWrite});
    ASSERT_TRUE(conn && conn->exec("VACUUM")) << "the index could not be compacted";
  }
  constexpr size_t kPage = 4096;
  const size_t pages = static_cast<size_t>(fs::file_size(index)) / kPage;
  ASSERT_GE(pages, 8u) << "too small an index to have a middle";
  std::string garbage(kPage, '\0');
  for (size_t i = 0; i < kPage; ++i) garbage[i] = static_cast<char>((i * 151 + 89) % 251);
  std::string bytes = read_text(index);
  bytes.replace(pages / 2 * kPage, kPage, garbage);
  overwrite_index_in_place(root, bytes);
}

inline const std::vector<IndexDamage>& index_damages() {
  static const std::vector<IndexDamage> damages{
      {"CutTo8192Bytes", [](const fs::path& root) { truncate_index(root, 8192); }},
      {"AMiddlePageGarbled", garble_middle_page},
      {"NotADatabase",
       [](const fs::path& root) {
         std::string text;
         for (int i = 0; i < 400; ++i) text += "this text was written over the index\n";
         overwrite_index_in_place(root, text);
       }},
  };
  return damages;
}

// Damage confined to the full-text index, as a stray write would leave it: the
// pages of its segments zeroed (its averages and structure records, ids 1 and 10,
// stay). Every b-tree stays sound (quick_check finds nothing), so only what reads
// those pages meets SQLITE_CORRUPT: a write once a merge reaches the old segments.
// The index is set to merge as soon as a level holds two segments, so that the next
// write or so does (left to itself, a dozen or more). Statements under SQLite's
// write lock: a running daemon is caught between two writes.
inline void zero_full_text_segments(const fs::path& root) {
  {
    auto conn = store::Connection::open(index_of(root), {.mode = store::OpenMode::ReadWrite});
    ASSERT_TRUE(conn) << conn.error().full();
    // Two segments of a level are merged at once: the next write reads the damaged
    // ones, as a later merge would have, however few writes came before it.
    auto merge_soon = conn->exec("INSERT INTO memory_fts(memory_fts, rank) VALUES('crisismerge', 2)");
    ASSERT_TRUE(merge_soon) << merge_soon.error().full();
    auto zeroed =
        conn->execute("UPDATE memory_fts_data SET block = zeroblob(length(block)) WHERE id > 10");
    ASSERT_TRUE(zeroed) << zeroed.error().full();
    ASSERT_GT(*zeroed, 0) << "too small a full-text index to damage";
  }
  auto found = store::find_damage(index_of(root), store::kBusyTimeoutDefault);
  ASSERT_TRUE(found) << found.error().full();
  ASSERT_EQ(*found, std::nullopt) << "the b-trees must stay sound";
}

// FTS5's own examination of the project's full-text index, against the units too:
// "ok", or SQLite's words.
inline std::string full_text_check(const fs::path& root) {
  auto conn = store::Connection::open(index_of(root), {.mode = store::OpenMode::ReadWrite});
  if (!conn) return conn.error().full();
  auto checked =
      conn->exec("INSERT INTO memory_fts(memory_fts, rank) VALUES('integrity-check', 1)");
  return checked ? "ok" : checked.error().full();
}

// The damaged indexes set aside in the project's .tavrin folder.
inline std::vector<fs::path> set_aside_indexes(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / ".tavrin", ec))
    if (entry.path().filename().string().starts_with("index.sqlite.damaged-"))
      found.push_back(entry.path());
  return found;
}

}  // namespace tavrin::test
