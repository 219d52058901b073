/*
 * Tests optimize_database against three kinds of file. A path with nothing at it counts as success
 * and is never created. A database left with mostly deleted rows shrinks to under half its size
 * and gains sqlite_stat1 rows for its table. A file that is not a database fails with SQLite's own
 * message.
 */
#include "store/cleanup.h"

#include <gtest/gtest.h>

#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(OptimizeDatabase, MissingFileIsLeftUncreated) {
  TempDir dir;
  auto path = dir / "index.sqlite";
  EXPECT_TRUE(optimize_database(path));
  EXPECT_FALSE(fs::exists(path));
  // Success holds even when the folders above the file do not exist.
  EXPECT_TRUE(optimize_database(dir / "no" / "folder" / "x.sqlite"));
}

TEST(OptimizeDatabase, CompactsAndRefreshesStatistics) {
  TempDir dir;
  auto path = dir / "index.sqlite";
  {
    auto pool = DatabasePool::open(path);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->exec("CREATE TABLE t(id TEXT PRIMARY KEY, body TEXT);"
                           "CREATE INDEX t_body ON t(body);"));
    auto filled = pool->transaction([](Connection& c) -> Result<void> {
      for (int i = 0; i < 2000; ++i)
        TRY_VOID(c.execute("INSERT INTO t VALUES (?1, ?2)", std::to_string(i),
                           std::string(200, static_cast<char>('a' + i % 26))));
      return {};
    });
    ASSERT_TRUE(filled);
    // The ids are text, so they are cast to compare them as numbers. This keeps 0..99 and deletes
    // 1900 of 2000 rows, leaving free pages that only compaction gives back.
    ASSERT_TRUE(pool->execute("DELETE FROM t WHERE CAST(id AS INTEGER) >= 100"));
  }
  auto before = fs::file_size(path);
  auto done = optimize_database(path);
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_LT(fs::file_size(path), before / 2);

  // Opening read-only shows that the smaller file and the new statistics were written to disk.
  auto pool = DatabasePool::open(path, {.mode = OpenMode::ReadOnly});
  ASSERT_TRUE(pool);
  auto stats = pool->query("SELECT tbl FROM sqlite_stat1 WHERE tbl = 't'");
  ASSERT_TRUE(stats) << stats.error().full();
  EXPECT_FALSE(stats->empty());
  EXPECT_EQ(pool->query_one("SELECT COUNT(*) FROM t")->int64(0), 100);
}

TEST(OptimizeDatabase, NotADatabaseGivesTheLayersError) {
  TempDir dir;
  auto path = dir / "index.sqlite";
  // 4096 bytes of 'z' carry no SQLite header.
  test::write_text(path, std::string(4096, 'z'));
  auto done = optimize_database(path);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full(), "file is not a database");
}

}  // namespace
}  // namespace tavrin::store
