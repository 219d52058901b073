#include "store/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "support/test_support.h"

namespace tavrin::store {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// SQL can only come from compile-time text; run-time strings do not convert.
static_assert(!std::is_constructible_v<Sql, std::string>);
static_assert(!std::is_constructible_v<Sql, std::string_view>);
static_assert(!std::is_convertible_v<const std::string&, Sql>);

DatabasePool open_pool(const fs::path& path, DatabaseOptions options = {}) {
  auto pool = DatabasePool::open(path, options);
  EXPECT_TRUE(pool) << pool.error().full();
  return std::move(*pool);
}

TEST(DatabaseOpen, ModesCreateOnlyWhenAsked) {
  TempDir dir;
  auto missing = dir / "missing.sqlite";

  for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
    auto pool = DatabasePool::open(missing, {.mode = mode});
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(), "unable to open database file");
    EXPECT_FALSE(fs::exists(missing));
  }

  auto created = DatabasePool::open(missing, {.mode = OpenMode::ReadWriteCreate});
  ASSERT_TRUE(created) << created.error().full();
  EXPECT_TRUE(fs::exists(missing));
  ASSERT_TRUE(created->exec("CREATE TABLE t(x)"));

  auto ro = open_pool(missing, {.mode = OpenMode::ReadOnly});
  auto write = ro.execute("INSERT INTO t VALUES (?1)", 1);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "attempt to write a readonly database");
}

TEST(DatabaseOpen, MissingFolderAndNonDatabaseFileFailAtOpen) {
  TempDir dir;
  auto in_missing = DatabasePool::open(dir / "no" / "such" / "x.sqlite");
  ASSERT_FALSE(in_missing);
  EXPECT_EQ(in_missing.error().message(), "unable to open database file");

  test::write_text(dir / "text.sqlite", "this is not a database, only text, long enough to fill a header\n"
                                        "0123456789012345678901234567890123456789012345678901234567890123");
  auto garbage = DatabasePool::open(dir / "text.sqlite");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "file is not a database");
}

TEST(DatabaseOpen, NamesAreNeverReadAsUris) {
  TempDir dir;
  auto old_cwd = fs::current_path();
  fs::current_path(dir.path());
  for (const char* name : {"file:data.sqlite?mode=memory", ":memory:"}) {
    {
      auto pool = open_pool(name);
      ASSERT_TRUE(pool.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    }
    EXPECT_TRUE(fs::exists(dir / name)) << name;
    auto again = open_pool(name, {.mode = OpenMode::ReadWrite});
    auto row = again.query_one("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(row) << row.error().full();
    EXPECT_EQ(row->int64(0), 1);
  }
  fs::current_path(old_cwd);
}

// SQLite opens a database's files itself, the journal and the log at any statement:
// a FIFO at any of them is refused and named, never waited on, and left as it is.
TEST(DatabaseOpen, AFifoAtTheFileOrASideFileIsNamedAndNeverWaitedOn) {
  struct Case {
    const char* name;
    bool wal;             // the database is in write-ahead-log mode
    const char* fifo_at;  // the suffix of the database's path
  };
  const Case cases[] = {
      {"the file", false, ""},
      {"its journal", false, "-journal"},
      {"its log", true, "-wal"},
      {"the log's index", true, "-shm"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path db = dir / "index.sqlite";
    {
      auto conn = Connection::open(db);
      ASSERT_TRUE(conn) << conn.error().full();
      ASSERT_TRUE(conn->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
      if (c.wal) {
        ASSERT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
      }
    }
    fs::path fifo = db;
    fifo += c.fifo_at;
    std::error_code ec;
    fs::remove(fifo, ec);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << c.name;
    const std::string named = "Cannot open " + fifo.string() + ": not a regular file (a FIFO)";
    for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
      auto read = [&]() -> Result<int64_t> {
        auto conn = TRY(Connection::open(db, {.mode = mode}));
        auto row = TRY(conn.query_one("SELECT COUNT(*) FROM t"));
        return row.int64(0);
      }();
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().full(), named) << c.name;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.name << ": the FIFO stays";
    if (fifo == db) continue;  // the database went with the FIFO
    // Nothing of the refusal stays once the FIFO is gone.
    fs::remove(fifo);
    auto conn = Connection::open(db);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().full();
    EXPECT_EQ(conn->query_one("SELECT COUNT(*) FROM t")->int64(0), 1) << c.name;
  }
}

// SQLite's "open" system call as the database layer installs it.
using OpenCall = int (*)(const char*, int, int);
OpenCall installed_open_call() {
  TempDir dir;
  EXPECT_TRUE(Connection::open(dir / "installs.sqlite"));  // the first open installs it
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
}

// A refusal SQLite bears (its call goes on without the file) belongs to that call:
// a later failure of another cause is told in SQLite's own words.
TEST(DatabaseOpen, ARefusalSqliteBoreIsNeverBlamedForALaterFailure) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto conn = Connection::open(dir / "db.sqlite");
  ASSERT_TRUE(conn) << conn.error().full();
  const OpenCall open_call = installed_open_call();
  ASSERT_EQ(open_call(fifo.c_str(), O_RDONLY, 0), -1);  // refused on this thread, and borne
  EXPECT_EQ(errno, ENXIO);
  const std::string missing = (dir / "no-such-folder" / "other.sqlite").string();
  auto attach = conn->execute("ATTACH ?1 AS other", missing);
  ASSERT_FALSE(attach);
  EXPECT_EQ(attach.error().full(), "unable to open database: " + missing);
}

// SQLite fills the slot of a closed standard stream with /dev/null before it uses a
// descriptor, and seeds its random numbers from /dev/urandom: its own opens of
// devices pass, where one at a database's path is refused.
TEST(DatabaseOpen, SqlitesOwnDeviceOpensPassWithTheStandardStreamsClosed) {
  const OpenCall open_call = installed_open_call();
  for (const char* device : {"/dev/null", "/dev/urandom"}) {
    const int fd = open_call(device, O_RDONLY, 0);
    EXPECT_GE(fd, 0) << device;
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(open_call("/dev/zero", O_RDONLY, 0), -1);
  TempDir dir;
  const fs::path db = dir / "streams.sqlite";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int stream = 0; stream <= 2; ++stream) ::close(stream);
        auto conn = Connection::open(db);
        const bool used = conn && conn->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)") &&
                          conn->query_one("SELECT COUNT(*) FROM t").value_or(Row()).int64(0) == 1;
        std::_Exit(used ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A lease on the file (held here through a descriptor of its own, as another
// process would hold it) is broken as any open breaks it, and the
// open waits for its holder to let go. An open without waiting would fail with
// EWOULDBLOCK, and SQLite would open the database again read-only, without a word.
TEST(DatabaseOpen, AnOpenWaitsForALeaseBreakRatherThanFallingBackToReadOnly) {
  TempDir dir;
  const fs::path db = dir / "leased.sqlite";
  ASSERT_TRUE(Connection::open(db)->exec("CREATE TABLE t (x)"));
  const auto old_sigio = std::signal(SIGIO, SIG_IGN);  // the holder's notice
  const int holder = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  if (::fcntl(holder, F_SETLEASE, F_RDLCK) != 0) {
    ::close(holder);
    std::signal(SIGIO, old_sigio);
    GTEST_SKIP() << "no leases on this file system";
  }
  // Lets go once the lease is being broken (its type then reads as the one it goes to).
  std::thread let_go([&] {
    while (::fcntl(holder, F_GETLEASE) == F_RDLCK) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::fcntl(holder, F_SETLEASE, F_UNLCK);
  });
  auto conn = Connection::open(db, {.mode = OpenMode::ReadWrite});
  let_go.join();
  ::close(holder);
  std::signal(SIGIO, old_sigio);
  ASSERT_TRUE(conn) << conn.error().full();
  EXPECT_FALSE(conn->read_only());
  EXPECT_TRUE(conn->execute("INSERT INTO t VALUES (?1)", 1));
}

TEST(DatabaseOpen, EveryConnectionHasForeignKeysAndItsBusyTimeout) {
  TempDir dir;
  for (auto timeout : {kBusyTimeoutShort, kBusyTimeoutDefault}) {
    auto pool = open_pool(dir / "fk.sqlite", {.busy_timeout = timeout});
    // Take more than one connection at once so a second, fresh one is checked too.
    auto a = pool.acquire();
    auto b = pool.acquire();
    ASSERT_TRUE(a && b);
    for (Connection* c : {&**a, &**b}) {
      EXPECT_EQ(c->query_one("PRAGMA busy_timeout")->int64(0), timeout.count());
      EXPECT_EQ(c->query_one("PRAGMA foreign_keys")->int64(0), 1);
    }
  }
  auto pool = open_pool(dir / "fk.sqlite");
  ASSERT_TRUE(pool.exec("CREATE TABLE p(id TEXT PRIMARY KEY);"
                        "CREATE TABLE c(pid TEXT REFERENCES p(id));"));
  auto orphan = pool.execute("INSERT INTO c VALUES (?1)", "nobody");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
}

TEST(DatabaseOpen, LockedDatabaseFailsWithSqlitesBusyMessage) {
  TempDir dir;
  auto holder = open_pool(dir / "busy.sqlite");
  ASSERT_TRUE(holder.exec("CREATE TABLE t(x)"));
  auto lease = holder.acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->exec("BEGIN IMMEDIATE"));

  auto other = open_pool(dir / "busy.sqlite", {.busy_timeout = std::chrono::milliseconds(0)});
  auto write = other.execute("INSERT INTO t VALUES (?1)", 1);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "database is locked");
  ASSERT_TRUE((*lease)->exec("ROLLBACK"));
}

TEST(DatabaseStatement, BindsAndReadsEveryType) {
  TempDir dir;
  auto pool = open_pool(dir / "t.sqlite");
  ASSERT_TRUE(pool.exec("CREATE TABLE t(i, b, d, s, n, o, big)"));
  std::string with_nul("a\0b", 3);
  std::optional<std::string> none;
  ASSERT_TRUE(pool.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", -42, true, 2.5,
                           with_nul, nullptr, none, std::numeric_limits<int64_t>::max()));
  auto row = pool.query_one("SELECT i, b, d, s, n, o, big FROM t");
  ASSERT_TRUE(row) << row.error().full();
  EXPECT_EQ(row->int64(0), -42);
  EXPECT_EQ(row->int64(1), 1);
  EXPECT_DOUBLE_EQ(row->real(2), 2.5);
  EXPECT_EQ(row->text(3), with_nul);
  EXPECT_TRUE(row->is_null(4));
  EXPECT_EQ(row->optional_text(5), std::nullopt);
  EXPECT_EQ(row->text("i"), "-42");
  EXPECT_EQ(row->int64("big"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(row->index_of("nope"), -1);
}

TEST(DatabaseStatement, ParameterMistakesAreErrorsNotSilentNulls) {
  TempDir dir;
  auto pool = open_pool(dir / "t.sqlite");
  ASSERT_TRUE(pool.exec("CREATE TABLE t(a, b)"));
  struct Case {
    const char* what;
    Result<int64_t> result;
    std::string message;
  };
  Case cases[] = {
      {"too few", pool.execute("INSERT INTO t VALUES (?1, ?2)", 1),
       "statement expects 2 parameter(s), 1 given"},
      {"too many", pool.execute("INSERT INTO t VALUES (?1, ?2)", 1, 2, 3),
       "statement expects 2 parameter(s), 3 given"},
      {"unsigned overflow", pool.execute("INSERT INTO t VALUES (?1, ?2)", 1, ~uint64_t{0}),
       "cannot bind parameter 2: integer too large for SQLite"},
      {"two statements", pool.execute("INSERT INTO t VALUES (1, 2); DELETE FROM t"),
       "prepare takes one statement; run several with exec"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().message(), c.message) << c.what;
  }
  EXPECT_EQ(pool.query_one("SELECT COUNT(*) FROM t")->int64(0), 0);
}

TEST(DatabaseStatement, QuotesInValuesStayData) {
  TempDir dir;
  auto pool = open_pool(dir / "t.sqlite");
  ASSERT_TRUE(pool.exec("CREATE TABLE t(name TEXT)"));
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(pool.execute("INSERT INTO t VALUES (?1)", hostile));
  auto row = pool.query_one("SELECT name FROM t WHERE name = ?1", hostile);
  ASSERT_TRUE(row) << row.error().full();
  EXPECT_EQ(row->text(0), hostile);
}

TEST(DatabaseStatement, FetchOneWithoutRowsUsesTheLayersMessage) {
  TempDir dir;
  auto pool = open_pool(dir / "t.sqlite");
  ASSERT_TRUE(pool.exec("CREATE TABLE t(x)"));
  auto one = pool.query_one("SELECT x FROM t WHERE x = ?1", 7);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), kNoRowsMessage);
  auto optional = pool.query_optional("SELECT x FROM t WHERE x = ?1", 7);
  ASSERT_TRUE(optional);
  EXPECT_FALSE(*optional);
}

TEST(DatabaseStatement, ReusedStatementRebindsCleanly) {
  TempDir dir;
  auto pool = open_pool(dir / "t.sqlite");
  ASSERT_TRUE(pool.exec("CREATE TABLE t(x)"));
  auto done = pool.with_connection([](Connection& c) -> Result<void> {
    auto insert = TRY(c.prepare("INSERT INTO t VALUES (?1)"));
    for (int i = 0; i < 5; ++i) TRY_VOID(insert.bind(i).run());
    auto select = TRY(c.prepare("SELECT x FROM t WHERE x >= ?1 ORDER BY x"));
    select.bind(3);
    EXPECT_TRUE(*select.step());  // leave the statement mid-way, then rebind
    EXPECT_EQ(select.bind(1).fetch_all()->size(), 4u);
    return {};
  });
  ASSERT_TRUE(done) << done.error().full();
}

// A statement is compiled once per connection and handed out again, reset and
// unbound; a second handle while the first is alive (a statement prepared again
// inside a loop over its own rows) gets one of its own.
TEST(DatabaseStatement, KeptPerConnectionAndLentOneHandleAtATime) {
  TempDir dir;
  auto conn = Connection::open(dir / "t.sqlite").value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)"));
  const size_t before = conn.kept_statements();
  auto sum = [&](int from) { return conn.query_one("SELECT SUM(x) FROM t WHERE x >= ?1", from); };
  EXPECT_EQ(sum(1)->int64(0), 6);
  EXPECT_EQ(sum(2)->int64(0), 5);
  EXPECT_EQ(conn.kept_statements(), before + 1);

  auto outer = conn.prepare("SELECT x FROM t ORDER BY x").value();
  outer.bind();
  ASSERT_TRUE(*outer.step());
  std::vector<int64_t> inner_rows;
  {
    // The same text while `outer` is mid-way: its own statement, `outer` untouched.
    auto inner = conn.prepare("SELECT x FROM t ORDER BY x").value();
    auto rows = inner.bind().fetch_all().value();
    for (const Row& r : rows) inner_rows.push_back(r.int64(0));
  }
  EXPECT_EQ(inner_rows, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(outer.int64(0), 1);
  ASSERT_TRUE(*outer.step());
  EXPECT_EQ(outer.int64(0), 2);

  // Left mid-way, a kept statement goes back reset: it holds no read lock, so a
  // writer on another connection is not kept waiting.
  {
    auto held = conn.prepare("SELECT x FROM t").value();
    held.bind();
    ASSERT_TRUE(*held.step());
  }
  outer.reset();
  auto writer = Connection::open(dir / "t.sqlite", {.busy_timeout = std::chrono::milliseconds(0)}).value();
  auto wrote = writer.execute("INSERT INTO t VALUES (4)");
  EXPECT_TRUE(wrote) << wrote.error().full();
  EXPECT_EQ(sum(1)->int64(0), 10);
}

// Another connection changes the schema under a kept statement: SQLite compiles it
// again by itself, and it reads the table as it now is.
TEST(DatabaseStatement, KeptStatementFollowsASchemaChangedElsewhere) {
  TempDir dir;
  auto conn = Connection::open(dir / "t.sqlite").value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(x, y); INSERT INTO t VALUES ('old', 1)"));
  auto read = [&]() -> std::string {
    auto rows = conn.query("SELECT x FROM t ORDER BY x");
    EXPECT_TRUE(rows) << rows.error().full();
    std::string out;
    if (rows)
      for (const Row& r : *rows) out += r.text(0) + ";";
    return out;
  };
  EXPECT_EQ(read(), "old;");
  auto other = Connection::open(dir / "t.sqlite").value();
  ASSERT_TRUE(other.exec("DROP TABLE t; CREATE TABLE t(w, x); "
                         "INSERT INTO t VALUES (1, 'new'), (2, 'newer')"));
  EXPECT_EQ(read(), "new;newer;");
  ASSERT_TRUE(other.exec("DROP TABLE t"));
  auto gone = conn.query("SELECT x FROM t ORDER BY x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no such table: t");
}

// A handle that outlives its connection (closed under it) still ends cleanly.
TEST(DatabaseStatement, HandleOutlivingItsConnectionEndsCleanly) {
  TempDir dir;
  std::optional<Statement> left;
  {
    auto conn = Connection::open(dir / "t.sqlite").value();
    ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
    left.emplace(conn.prepare("SELECT x FROM t").value());
  }
  left.reset();
}

int64_t count_rows(const DatabasePool& pool) {
  auto row = pool.query_one("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(row) << row.error().full();
  return row ? row->int64(0) : -1;
}

TEST(DatabaseTransaction, RollsBackUnlessCommittedAndNestsAsSavepoints) {
  TempDir dir;
  auto pool = open_pool(dir / "t.sqlite");
  ASSERT_TRUE(pool.exec("CREATE TABLE t(x)"));
  auto lease = pool.acquire();
  ASSERT_TRUE(lease);
  Connection& c = **lease;
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    EXPECT_FALSE(tx->nested());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)"));
  }  // dropped without commit
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count_rows(pool), 0);

  {
    auto outer = Transaction::begin(c);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)"));
    {
      auto inner = Transaction::begin(c);
      ASSERT_TRUE(inner);
      EXPECT_TRUE(inner->nested());
      ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)"));
    }  // the inner work alone is undone
    {
      auto inner = Transaction::begin(c);
      ASSERT_TRUE(c.execute("INSERT INTO t VALUES (3)"));
      ASSERT_TRUE(inner->commit());
    }
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(outer->commit());
  }
  auto rows = c.query("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].int64(0), 1);
  EXPECT_EQ((*rows)[1].int64(0), 3);
}

TEST(DatabaseTransaction, PoolTransactionCommitsOnSuccessOnly) {
  TempDir dir;
  auto pool = open_pool(dir / "t.sqlite");
  ASSERT_TRUE(pool.exec("CREATE TABLE t(x UNIQUE)"));
  auto ok = pool.transaction([](Connection& c) -> Result<void> {
    TRY_VOID(c.execute("INSERT INTO t VALUES (1)"));
    TRY_VOID(c.execute("INSERT INTO t VALUES (2)"));
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().full();
  auto bad = pool.transaction([](Connection& c) -> Result<void> {
    TRY_VOID(c.execute("INSERT INTO t VALUES (3)"));
    TRY_VOID(c.execute("INSERT INTO t VALUES (1)"));  // duplicate
    return {};
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "UNIQUE constraint failed: t.x");
  EXPECT_EQ(count_rows(pool), 2);
}

TEST(DatabasePool, ConnectionLeftInATransactionIsCleanedOnReturn) {
  TempDir dir;
  auto pool = open_pool(dir / "t.sqlite", {.max_connections = 1});
  ASSERT_TRUE(pool.exec("CREATE TABLE t(x)"));
  {
    auto lease = pool.acquire();
    ASSERT_TRUE((*lease)->exec("BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto lease = pool.acquire();
  ASSERT_TRUE(lease);
  EXPECT_FALSE((*lease)->in_transaction());
  EXPECT_EQ((*lease)->query_one("SELECT COUNT(*) FROM t")->int64(0), 0);
}

TEST(DatabasePool, WaitsForAFreeConnectionAndTimesOut) {
  TempDir dir;
  auto pool = open_pool(dir / "t.sqlite",
                        {.max_connections = 1, .acquire_timeout = std::chrono::milliseconds(0)});
  auto held = pool.acquire();
  ASSERT_TRUE(held);
  auto second = pool.acquire();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "timed out waiting for a free database connection");
}

TEST(DatabasePool, CopiesShareOneBoundedPoolAcrossThreads) {
  TempDir dir;
  auto pool = open_pool(dir / "t.sqlite", {.max_connections = 3});
  ASSERT_TRUE(pool.exec("CREATE TABLE t(x)"));
  std::atomic<int> failures{0};
  std::atomic<size_t> most_open{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([copy = pool, t, &failures, &most_open] {
      for (int i = 0; i < 8; ++i) {
        auto r = copy.transaction([&](Connection& c) -> Result<int64_t> {
          return c.execute("INSERT INTO t VALUES (?1)", t * 100 + i);
        });
        if (!r) ++failures;
        size_t open = copy.open_connections();
        size_t seen = most_open.load();
        while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most_open.load(), 3u);
  EXPECT_EQ(count_rows(pool), 64);
}

// A pool follows the file it opened, not its name: a file renamed over the path
// or a path left empty is a replaced file, and its connections still hold the old
// one, which SQLite then refuses to write.
TEST(DatabasePool, KnowsWhenTheFileAtItsPathWasReplaced) {
  TempDir dir;
  const fs::path path = dir / "index.sqlite";
  auto pool = open_pool(path);
  ASSERT_TRUE(pool.exec("CREATE TABLE t(x)"));
  EXPECT_FALSE(pool.file_replaced());
  EXPECT_FALSE((*pool.acquire())->file_moved());

  // A new database renamed into place.
  const fs::path built = dir / "built.sqlite";
  ASSERT_TRUE(open_pool(built).exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  fs::rename(path, dir / "old.sqlite");
  fs::rename(built, path);
  EXPECT_TRUE(pool.file_replaced());
  EXPECT_TRUE((*pool.acquire())->file_moved());
  auto write = pool.execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "attempt to write a readonly database");
  auto fresh = open_pool(path);
  EXPECT_FALSE(fresh.file_replaced());
  EXPECT_EQ(count_rows(fresh), 1);

  // The old file back under the name: the pool's file is there again.
  fs::rename(path, built);
  fs::rename(dir / "old.sqlite", path);
  EXPECT_FALSE(pool.file_replaced());
  EXPECT_TRUE(fresh.file_replaced());

  // Nothing at the path.
  fs::remove(path);
  EXPECT_TRUE(pool.file_replaced());
  EXPECT_TRUE((*pool.acquire())->file_moved());
}

// What a holder that writes through its own pool learns of its file: nothing of its
// own commits, every other hand's change in place, however it came, and which.
TEST(DatabasePool, TellsItsOwnWritesFromOthersInPlace) {
  using Change = DatabasePool::FileChange;
  TempDir dir;
  const fs::path path = dir / "index.sqlite";
  auto pool = open_pool(path);
  ASSERT_TRUE(pool.exec("CREATE TABLE t(x)"));
  EXPECT_EQ(pool.file_change(), Change::None);
  ASSERT_TRUE(pool.exec("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(pool.file_change(), Change::None) << "its own commit";
  const std::string older = test::read_text(path);

  auto other = Connection::open(path);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(pool.file_change(), Change::Written) << "another connection's commit";
  EXPECT_EQ(pool.file_change(), Change::None) << "told once";

  // An older copy put over it in place, as `cp` does: the same file, read anew.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << older;
  }
  EXPECT_FALSE(pool.file_replaced());
  EXPECT_EQ(pool.file_change(), Change::Written);
  EXPECT_EQ(count_rows(pool), 1);

  fs::resize_file(path, 0);
  EXPECT_EQ(pool.file_change(), Change::Emptied);

  fs::remove(path);
  EXPECT_EQ(pool.file_change(), Change::Replaced);
}

// Damage is what SQLite's codes say, never a lock or a failed read: a pool that met
// it knows (damage_seen), and find_damage examines the file on purpose. Each fault
// is made on a database a pool already has open; what the fault returns is held
// while the file is examined (a lock, a folder where the journal goes).
struct FileFault {
  const char* name;
  std::function<std::shared_ptr<void>(const fs::path&)> make;
  bool damaged;
};

void PrintTo(const FileFault& fault, std::ostream* os) { *os << fault.name; }

void overwrite(const fs::path& path, size_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const FileFault kFileFaults[] = {
    {"Sound", [](const fs::path&) { return std::shared_ptr<void>(); }, false},
    {"CutShort",
     [](const fs::path& db) {
       fs::resize_file(db, 8192);
       return std::shared_ptr<void>();
     },
     true},
    {"AMiddlePageGarbled",
     [](const fs::path& db) {
       const size_t pages = fs::file_size(db) / 4096;
       overwrite(db, pages / 2 * 4096, std::string(4096, '\x5a'));
       return std::shared_ptr<void>();
     },
     true},
    {"NotADatabase",
     [](const fs::path& db) {
       overwrite(db, 0, std::string(8192, 't'));
       return std::shared_ptr<void>();
     },
     true},
    {"AFolderWhereTheJournalGoes",
     [](const fs::path& db) {
       fs::path journal = db;
       journal += "-journal";
       fs::create_directory(journal);
       return std::shared_ptr<void>();
     },
     false},
    {"LockedByAnotherConnection",
     [](const fs::path& db) {
       auto holder = std::make_shared<Connection>(*Connection::open(db));
       EXPECT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
       return std::shared_ptr<void>(holder);
     },
     false},
};

class DatabaseDamage : public ::testing::TestWithParam<FileFault> {};

TEST_P(DatabaseDamage, IsToldBySqlitesCodesOnly) {
  TempDir dir;
  const fs::path db = dir / "index.sqlite";
  const DatabaseOptions quick{.busy_timeout = std::chrono::milliseconds(100)};
  auto pool = open_pool(db, quick);
  ASSERT_TRUE(pool.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, x TEXT)"));
  ASSERT_TRUE(pool.transaction([](Connection& c) -> Result<void> {
    for (int i = 0; i < 3000; ++i)
      TRY_VOID(c.execute("INSERT INTO t(x) VALUES (?1)", std::string(100, static_cast<char>('a' + i % 26))));
    return {};
  }));
  auto held = GetParam().make(db);

  // On a connection opened after the fault (the pool's first one, busy, keeps pages of
  // the file in its cache): every page of the table read, then a write.
  auto warm = pool.acquire();
  ASSERT_TRUE(warm);
  auto read = pool.query_one("SELECT SUM(LENGTH(x)) FROM t");
  auto write = pool.execute("INSERT INTO t(x) VALUES ('later')");
  EXPECT_EQ(pool.damage_seen(), GetParam().damaged)
      << (read ? "read" : read.error().full()) << " / " << (write ? "written" : write.error().full());
  auto found = find_damage(db, std::chrono::milliseconds(100));
  if (GetParam().damaged) {
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_TRUE(*found);
  } else if (std::string(GetParam().name) == "Sound") {
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(*found, std::nullopt) << **found;
  } else {
    // Not known to be damaged: the file could not be examined, and says why.
    ASSERT_FALSE(found) << (*found ? **found : "sound");
    EXPECT_NE(found.error().message().find(std::string(GetParam().name).starts_with("Locked")
                                               ? "database is locked"
                                               : "disk I/O error"),
              std::string::npos)
        << found.error().full();
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, DatabaseDamage, ::testing::ValuesIn(kFileFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::store

namespace tavrin::store {
namespace {

TEST(DatabaseStatement, BorrowedTextIsStoredAndUnboundAfterTheRun) {
  TempDir dir;
  auto conn = Connection::open(dir / "t.db", {.mode = OpenMode::ReadWriteCreate});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (a TEXT, b TEXT)"));
  auto insert = conn->prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  {
    std::string text = "borrowed";
    ASSERT_TRUE(insert->bind(BorrowedText{text}, "copied").run());
    text.assign(text.size(), 'x');  // the row holds its own copy
  }
  // A run without new values stores NULL for the borrowed parameter: SQLite holds
  // no pointer to a text that is gone.
  ASSERT_TRUE(insert->run());
  auto rows = conn->query("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text(0), "borrowed");
  EXPECT_TRUE((*rows)[1].is_null(0));
  EXPECT_TRUE((*rows)[1].is_null(1));
}

}  // namespace
}  // namespace tavrin::store
