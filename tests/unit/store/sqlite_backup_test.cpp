#include "store/sqlite_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "store/busy_retry.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A database of one table of `rows` texts, each `tag` and its number.
void make_database(const fs::path& path, const char* tag, int rows) {
  auto conn = Connection::open(path);
  ASSERT_TRUE(conn) << conn.error().full();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (x TEXT)"));
  ASSERT_TRUE(conn->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
                            "INSERT INTO t SELECT ?1 || i FROM n",
                            tag, rows));
}

// The distinct first three letters of the table's texts, in order.
std::string texts_of(Connection& conn) {
  auto row = conn.query_one("SELECT group_concat(p, ' ') FROM "
                            "(SELECT DISTINCT substr(x, 1, 3) AS p FROM t ORDER BY p)");
  return row ? row->text(0) : row.error().full();
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The content version once a read of `conn` has ended.
uint32_t read_version(Connection& conn) {
  EXPECT_TRUE(conn.exec("BEGIN IMMEDIATE; SELECT COUNT(*) FROM t; COMMIT;"));
  return conn.content_version();
}

// The target's journal mode, as SQLite names it.
class BackupIntoOpenDatabase : public testing::TestWithParam<const char*> {};

// A commit by another connection between the caller's read and the copy's lock
// leaves the target as that commit left it; read again, the copy goes in, into
// the same file in its own journal mode, and a connection opened before it reads
// the new content.
TEST_P(BackupIntoOpenDatabase, WritesNothingOverACommitItHadNotSeen) {
  TempDir dir;
  const fs::path target = dir / "target.sqlite", source = dir / "source.sqlite";
  make_database(target, "old", 50);
  make_database(source, "new", 80);
  auto into = Connection::open(target, {.mode = OpenMode::ReadWrite});
  auto from = Connection::open(source, {.mode = OpenMode::ReadWrite});
  auto held = Connection::open(target, {.mode = OpenMode::ReadWrite});
  ASSERT_TRUE(into && from && held);
  const std::string mode = GetParam();
  ASSERT_EQ(held->query_one(mode == "wal" ? Sql("PRAGMA journal_mode = WAL") : Sql("PRAGMA journal_mode"))
                ->text(0),
            mode);
  ASSERT_EQ(texts_of(*held), "old");
  const ino_t inode = inode_of(target);

  const uint32_t seen = read_version(*into);
  ASSERT_TRUE(held->execute("INSERT INTO t VALUES ('late')"));
  auto changed = backup_into(*into, *from, seen);
  ASSERT_TRUE(changed) << changed.error().full();
  EXPECT_EQ(*changed, BackupInto::TargetChanged);
  EXPECT_EQ(texts_of(*held), "lat old");

  auto done = backup_into(*into, *from, read_version(*into));
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(*done, BackupInto::Done);
  EXPECT_EQ(texts_of(*held), "new");
  EXPECT_EQ(held->query_one("SELECT COUNT(*) FROM t")->int64(0), 80);
  EXPECT_EQ(inode_of(target), inode);
  auto fresh = Connection::open(target, {.mode = OpenMode::ReadOnly});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->query_one("PRAGMA journal_mode")->text(0), mode);
  EXPECT_EQ(fresh->query_one("PRAGMA integrity_check")->text(0), "ok");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, BackupIntoOpenDatabase, testing::Values("delete", "wal"),
                         [](const auto& info) { return std::string(info.param); });

// The copy waits the target's busy timeout for another writer's lock, then fails
// as locked (what retry_while_busy waits out), the target as it was.
TEST(BackupIntoOpenDatabaseLocked, FailsAsLockedAndWritesNothing) {
  TempDir dir;
  const fs::path target = dir / "target.sqlite", source = dir / "source.sqlite";
  make_database(target, "old", 5);
  make_database(source, "new", 5);
  auto into =
      Connection::open(target, {.mode = OpenMode::ReadWrite, .busy_timeout = std::chrono::milliseconds(0)});
  auto from = Connection::open(source, {.mode = OpenMode::ReadWrite});
  auto writer = Connection::open(target, {.mode = OpenMode::ReadWrite});
  ASSERT_TRUE(into && from && writer);
  const uint32_t seen = read_version(*into);
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
  auto locked = backup_into(*into, *from, seen);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(is_busy_error(locked.error())) << locked.error().full();
  ASSERT_TRUE(writer->exec("COMMIT"));
  EXPECT_EQ(texts_of(*writer), "old");
}

}  // namespace
}  // namespace tavrin::store
