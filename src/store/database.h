// The SQLite layer: connections, prepared statements, owned rows, transaction
// guards and a small connection pool.
//
// Every database access of the system goes through a DatabasePool. A pool is a
// cheap, thread-safe handle (copies share one pool); it hands out connections one
// caller at a time, opens at most `max_connections` of them, and closes them when
// the last copy of the handle and the last borrowed connection are gone.
//
// Safety rules built into the types:
// - SQL text is a `Sql` value, which can only be made from a string literal or
//   another compile-time constant. A text assembled at run time does not compile,
//   so outside values can reach a statement only as bound parameters.
// - Files are opened by name with open flags; URI filenames are never honoured
//   (a relative name such as "file:x?mode=memory" is opened as that file).
// - Every connection switches foreign keys on and waits `busy_timeout` on a
//   locked database before failing with SQLite's "database is locked".
// - A Transaction rolls back unless it was committed; inside an open transaction
//   it becomes a savepoint, so a unit of work can run alone or inside a
//   caller's larger batch.
// - A statement is compiled once per connection: prepare() keeps it, keyed by its
//   SQL text, for the life of the connection (SQLite recompiles a kept statement
//   by itself when the schema changes), and hands it out again reset and unbound.
//
// Keep a fetched result in a variable before iterating over it:
// `for (auto& r : *pool.query(...))` iterates a temporary that is already gone.
//
// Errors carry SQLite's own message ("UNIQUE constraint failed: t.id",
// "database is locked", ...); a full disk is named with the database file's folder,
// "The disk holding {folder} is full" over SQLite's "database or disk is full". A
// query that expects a row and gets none fails with kNoRowsMessage. A file SQLite
// may not open because it is not a regular file (a FIFO at the journal's name, say:
// store/sqlite_open.h) is named, "Cannot open {path}" over "not a regular file (a FIFO)". Whether SQLite found the file itself damaged is told by its result
// codes, never by a message: a pool notes it (DatabasePool::damage_seen), and
// find_damage examines a file on purpose.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::store {

namespace detail {
struct StatementCache;
struct CachedStatement;
}  // namespace detail

inline constexpr std::string_view kNoRowsMessage =
    "no rows returned by a query that expected to return at least one row";

// The busy timeouts in use: the short one for the local index, the dependency
// store, the read-only global connection and maintenance; the default elsewhere.
inline constexpr std::chrono::milliseconds kBusyTimeoutShort{1500};
inline constexpr std::chrono::milliseconds kBusyTimeoutDefault{5000};

enum class OpenMode {
  ReadOnly,         // existing file, no writes
  ReadWrite,        // existing file; a missing file is an error and is not created
  ReadWriteCreate,  // created when missing (its folder must exist)
};

struct DatabaseOptions {
  OpenMode mode = OpenMode::ReadWriteCreate;
  std::chrono::milliseconds busy_timeout = kBusyTimeoutDefault;
  bool foreign_keys = true;
  // A 32 MiB page cache instead of SQLite's 2 MB, for long-lived connections that
  // read the same pages again and again.
  bool large_page_cache = false;
  size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30000};  // wait for a free connection
  std::chrono::seconds idle_timeout{600};            // an idle connection is closed after this
  std::chrono::seconds max_lifetime{1800};           // any connection is closed after this
};

// SQL text known at compile time. Implicitly made from a string literal, so
// `conn.exec("DELETE FROM t")` reads naturally while `conn.exec(some_string)` is
// rejected by the compiler.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// One column value of a fetched row.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

// A fetched row that owns its values; it stays valid after the statement is gone.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  int size() const { return static_cast<int>(values_.size()); }
  const Value& value(int col) const { return values_.at(static_cast<size_t>(col)); }
  bool is_null(int col) const { return std::holds_alternative<std::monostate>(value(col)); }
  // NULL reads as "" and numbers as their decimal text.
  std::string text(int col) const;
  std::optional<std::string> optional_text(int col) const;
  // NULL reads as 0; text is converted as SQLite would.
  int64_t int64(int col) const;
  std::optional<int64_t> optional_int64(int col) const;
  double real(int col) const;

  // The position of a column by its result name, or -1.
  int index_of(std::string_view name) const;
  // By result name; an unknown name throws std::out_of_range (a programming error).
  std::string text(std::string_view name) const { return text(checked_index(name)); }
  std::optional<std::string> optional_text(std::string_view name) const {
    return optional_text(checked_index(name));
  }
  int64_t int64(std::string_view name) const { return int64(checked_index(name)); }
  bool is_null(std::string_view name) const { return is_null(checked_index(name)); }

 private:
  int checked_index(std::string_view name) const;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename>
inline constexpr bool always_false = false;
}  // namespace detail

// Text bound without a copy, for a bulk load's hot statements: the caller keeps it
// alive and unchanged until the run that follows ends. run() and the fetch_* calls
// unbind it (set the parameter to NULL) before they return, so SQLite holds no
// pointer to it past then; a caller that steps by hand calls reset().
struct BorrowedText {
  std::string_view text;
};

// A prepared statement. Parameters are bound by position (?1, ?2, ...); texts are
// copied at binding, except BorrowedText. A binding error is kept and reported by the next step, so
// `stmt.bind(a, b).run()` reads as one call. run() and the fetch_* calls reset
// the statement afterwards, so it can be bound and run again. One that its
// connection keeps goes back to it, reset and unbound, when this handle ends.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1..?N in order; the count must equal the statement's parameter count.
  template <typename... Args>
  Statement& bind(const Args&... args) {
    prepare_for_binding();
    check_parameter_count(static_cast<int>(sizeof...(Args)));
    int index = 0;
    (bind_at(++index, args), ...);
    return *this;
  }

  // Supported: integers, bool, floating point, texts (std::string, string_view,
  // const char*, BorrowedText), nullptr / std::nullopt (NULL) and std::optional of those.
  // A path must be turned into text by the caller on purpose.
  template <typename T>
  Statement& bind_at(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
      bind_null(index);
    } else if constexpr (detail::is_optional<T>::value) {
      if (value) bind_at(index, *value);
      else bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
        if (value > static_cast<T>(std::numeric_limits<int64_t>::max())) {
          record_bind_error(index, "integer too large for SQLite");
          return *this;
        }
      }
      bind_int64(index, static_cast<int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, BorrowedText>) {
      bind_borrowed_text(index, value.text);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      bind_text(index, std::string_view(value));
    } else {
      static_assert(detail::always_false<T>, "unsupported SQL parameter type");
    }
    return *this;
  }

  // Advances to the next row: true when a row is ready, false at the end.
  Result<bool> step();
  // Runs to completion; gives the number of rows changed.
  Result<int64_t> run();
  Result<std::vector<Row>> fetch_all();
  // The first row; kNoRowsMessage when there is none.
  Result<Row> fetch_one();
  Result<std::optional<Row>> fetch_optional();

  // The current row after step() returned true.
  Row row() const;
  int column_count() const;
  bool is_null(int col) const;
  std::string text(int col) const;
  int64_t int64(int col) const;

  // Ends the current run and clears bindings.
  void reset();
  std::string_view sql() const { return sql_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::string_view sql, std::atomic<bool>* damage,
            detail::CachedStatement* kept = nullptr);
  void release();
  void prepare_for_binding();
  void check_parameter_count(int given);
  void bind_null(int index);
  void bind_int64(int index, int64_t value);
  void bind_double(int index, double value);
  void bind_text(int index, std::string_view value);
  void bind_borrowed_text(int index, std::string_view value);
  // Resets the statement after a run, and unbinds borrowed texts.
  void end_run();
  void record_bind_error(int index, std::string_view what);
  void note_bind_result(int rc, int index);
  std::shared_ptr<const std::vector<std::string>> column_names() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string_view sql_;
  std::optional<Error> bind_error_;
  bool borrowed_ = false;  // a BorrowedText is bound
  mutable std::shared_ptr<const std::vector<std::string>> names_;
  std::atomic<bool>* damage_ = nullptr;  // the connection's damage mark
  detail::CachedStatement* kept_ = nullptr;  // the connection's, when it keeps the statement
};

// One open SQLite connection (move-only; closed on destruction).
class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& path,
                                 const DatabaseOptions& options = {});
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters (schema texts, pragmas).
  // Statements run in order; the first failure ends the call.
  Result<void> exec(Sql sql);
  // One statement, compiled on its first use on this connection and kept for the
  // connection's life. While a handle to the kept one is alive (a statement
  // prepared again inside a loop over its own rows), the next gets a statement
  // compiled for it alone.
  Result<Statement> prepare(Sql sql);
  // Statements this connection keeps compiled; for tests.
  size_t kept_statements() const;

  template <typename... Args>
  Result<int64_t> execute(Sql sql, const Args&... args) {
    auto stmt = TRY(prepare(sql));
    return stmt.bind(args...).run();
  }
  template <typename... Args>
  Result<std::vector<Row>> query(Sql sql, const Args&... args) {
    auto stmt = TRY(prepare(sql));
    return stmt.bind(args...).fetch_all();
  }
  template <typename... Args>
  Result<Row> query_one(Sql sql, const Args&... args) {
    auto stmt = TRY(prepare(sql));
    return stmt.bind(args...).fetch_one();
  }
  template <typename... Args>
  Result<std::optional<Row>> query_optional(Sql sql, const Args&... args) {
    auto stmt = TRY(prepare(sql));
    return stmt.bind(args...).fetch_optional();
  }

  // True while a transaction (or savepoint) is open on this connection.
  bool in_transaction() const;
  // True when the file this connection has open is no longer the one at its path:
  // removed, or another file renamed over it. SQLite's own test, one stat; it is the
  // test behind its refusal to write such a file ("attempt to write a readonly
  // database").
  bool file_moved() const;
  // True when SQLite holds the file read-only: asked for, or taken in place of a
  // write the file did not allow (an open for writing falls back to reading, silently).
  bool read_only() const;
  // A number that changes whenever the content of the main database changes, by this
  // connection or any other (SQLite's SQLITE_FCNTL_DATA_VERSION; PRAGMA data_version
  // leaves out the connection's own writes). Another connection's commit shows once
  // this one has next locked the file.
  uint32_t content_version() const;
  int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  friend class DatabasePool;
  // `damage` is set once SQLite answers this connection that its file is damaged
  // (SQLITE_CORRUPT, SQLITE_NOTADB), at the open or at any statement; a pool
  // shares one mark among its connections.
  static Result<Connection> open(const std::filesystem::path& path, const DatabaseOptions& options,
                                 std::shared_ptr<std::atomic<bool>> damage);
  Connection(sqlite3* db, std::shared_ptr<std::atomic<bool>> damage);
  void close();
  sqlite3* db_ = nullptr;
  std::chrono::steady_clock::time_point opened_at_;
  std::shared_ptr<std::atomic<bool>> damage_;
  // On the heap, so that the statements it hands out keep their place in it when
  // the connection moves (into and out of its pool).
  std::unique_ptr<detail::StatementCache> kept_;
};

// Stops the statements of one connection once a deadline has passed. SQLite calls
// the progress handler every kDeadlineCheckSteps virtual-machine steps (statements
// that a virtual table runs inside a step count too); once the clock is past the
// deadline the running statement fails with SQLite's "interrupted", and so does
// every later one until the guard ends. Meant for reads: SQLite rolls back an
// explicit transaction whose write it interrupts. One guard per connection at a
// time; the handler is removed when the guard ends.
class StatementDeadline {
 public:
  static constexpr int kDeadlineCheckSteps = 1000;
  StatementDeadline(Connection& conn, std::chrono::steady_clock::duration budget);
  StatementDeadline(const StatementDeadline&) = delete;
  StatementDeadline& operator=(const StatementDeadline&) = delete;
  ~StatementDeadline();

  // True once a statement was stopped because the deadline had passed.
  bool expired() const { return expired_; }

 private:
  static int on_progress(void* self);
  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
};

// Rolls back unless commit() succeeded. Outside a transaction it starts one with
// BEGIN IMMEDIATE (the write lock is taken up front, so a writer never deadlocks
// on a lock upgrade); inside one it opens a savepoint, whose rollback undoes only
// the work done since.
class Transaction {
 public:
  // Deferred takes no lock until the first read or write: for work that is
  // usually a no-op (idempotent schema texts).
  enum class Lock { Immediate, Deferred };
  static Result<Transaction> begin(Connection& conn, Lock lock = Lock::Immediate);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  void rollback();
  bool nested() const { return nested_; }

 private:
  Transaction(Connection* conn, bool nested) : conn_(conn), nested_(nested) {}
  Connection* conn_;
  bool nested_;
  bool done_ = false;
};

namespace detail {
struct PoolState;
}

// A connection borrowed from a pool; it goes back when this handle is dropped.
// Statements prepared on it must not outlive it.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return &*conn_; }

 private:
  friend class DatabasePool;
  PooledConnection(std::shared_ptr<detail::PoolState> pool, Connection conn);
  std::shared_ptr<detail::PoolState> pool_;
  std::optional<Connection> conn_;
};

class DatabasePool {
 public:
  // Opens the pool and one connection at once, so a file that cannot be opened
  // fails here. The error is SQLite's ("unable to open database file").
  static Result<DatabasePool> open(const std::filesystem::path& path,
                                   const DatabaseOptions& options = {});

  // Waits up to acquire_timeout for a free connection.
  Result<PooledConnection> acquire() const;

  // Runs fn(Connection&) on a borrowed connection; fn returns a Result.
  template <typename F>
  auto with_connection(F&& fn) const -> std::invoke_result_t<F&, Connection&> {
    auto conn = acquire();
    if (!conn) return tl::unexpected<Error>(std::move(conn).error());
    return fn(**conn);
  }

  // Runs fn(Connection&) inside a transaction: committed when fn succeeds,
  // rolled back when it fails.
  template <typename F>
  auto transaction(F&& fn) const -> std::invoke_result_t<F&, Connection&> {
    auto conn = acquire();
    if (!conn) return tl::unexpected<Error>(std::move(conn).error());
    auto tx = Transaction::begin(**conn);
    if (!tx) return tl::unexpected<Error>(std::move(tx).error());
    auto result = fn(**conn);
    if (!result) return result;
    if (auto done = tx->commit(); !done) return tl::unexpected<Error>(std::move(done).error());
    return result;
  }

  Result<void> exec(Sql sql) const {
    return with_connection([&](Connection& c) { return c.exec(sql); });
  }
  template <typename... Args>
  Result<int64_t> execute(Sql sql, const Args&... args) const {
    return with_connection([&](Connection& c) { return c.execute(sql, args...); });
  }
  template <typename... Args>
  Result<std::vector<Row>> query(Sql sql, const Args&... args) const {
    return with_connection([&](Connection& c) { return c.query(sql, args...); });
  }
  template <typename... Args>
  Result<Row> query_one(Sql sql, const Args&... args) const {
    return with_connection([&](Connection& c) { return c.query_one(sql, args...); });
  }
  template <typename... Args>
  Result<std::optional<Row>> query_optional(Sql sql, const Args&... args) const {
    return with_connection([&](Connection& c) { return c.query_optional(sql, args...); });
  }

  const std::filesystem::path& path() const;
  const DatabaseOptions& options() const;
  // True when the file at path() is no longer the one the pool opened: removed, or
  // another file put in its place (a new database renamed over it). The pool's
  // connections would go on reading and writing the old file; a holder that must
  // follow the path opens a new pool. One stat of the path, compared with the device
  // and inode the pool recorded when it opened the file.
  bool file_replaced() const;
  // True when the pool was to write but SQLite opened its file read-only, because the
  // file could not be written then (its mode, a read-only mount). Its connections
  // stay so however the file changes: every write fails with SQLite's "attempt to
  // write a readonly database". A holder that writes opens a new pool once the file
  // can be written.
  bool opened_read_only() const;

  // What happened to the pool's file since the last look (the first look: since the
  // pool was opened), worst first:
  //   Replaced  file_replaced(): another file at the path, or none;
  //   Emptied   the same file, now of zero bytes (truncated, /dev/null copied over it):
  //             SQLite reads it as a database without tables, and a connection's next
  //             write would make it one;
  //   Written   the same file, changed by any hand but the connection that answered
  //             the last look: another process's commit, or another database copied
  //             over it in place (as `cp` does: same inode). SQLite's data_version,
  //             which the connection's own commits leave as it is;
  //   None      only the connection that answered the last look wrote to it.
  // A pool whose holder does all its work on one connection at a time (the pool hands
  // back the connection it took last) hears only of others' writes. Any other
  // connection answering counts as Written: a holder may look once too often, never
  // miss a change. In rollback-journal mode (the index's) every connection reads the
  // new bytes at its next transaction, so nothing stale is read, but a holder that
  // keeps the index in step with something else must know. Fails when the file cannot
  // be read (the error of the data_version query).
  enum class FileChange { None, Written, Emptied, Replaced };
  Result<FileChange> file_change() const;
  // True once SQLite answered one of the pool's connections, at its open or at any
  // statement, that the file is damaged: SQLITE_CORRUPT ("database disk image is
  // malformed") or SQLITE_NOTADB ("file is not a database"). Never for a locked
  // file or a failed read or write (a full disk, an I/O error): those leave the
  // file as it was. A mark, not a verdict: a file read while another hand copies
  // over it can look damaged for a moment; find_damage tells.
  bool damage_seen() const;
  // Connections currently open (idle or borrowed); for tests and diagnostics.
  size_t open_connections() const;
  // True when both handles are copies of one pool.
  bool same_pool(const DatabasePool& other) const { return state_ == other.state_; }

 private:
  explicit DatabasePool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PoolState> state_;
};

// The files SQLite keeps beside a database, named after it ("<file>-journal"): the
// rollback journal and the write-ahead log, which it may play back into the file at
// its open, and the log's shared-memory index, which it rebuilds from the log.
inline constexpr std::array<std::string_view, 3> kSqliteSideFiles{"-journal", "-wal", "-shm"};
// The side file of `database` that `suffix` (one of kSqliteSideFiles) names.
std::filesystem::path sqlite_side_file(const std::filesystem::path& database, std::string_view suffix);

// Examines the database file at `path` as SQLite reads it: the open, the header and
// the schema, then `PRAGMA quick_check` (every page of every b-tree, the free list;
// not the contents of indexes, so it costs about one read of the file). Gives
// SQLite's words when it finds the file damaged (SQLITE_CORRUPT or SQLITE_NOTADB,
// or a quick_check finding), none when it is sound: the verdict a connection would
// reach once it has played back a hot journal left by a killed writer. Neither the
// file nor its journal is changed or removed (the file alone is opened read-only;
// with a journal or log beside it, a private copy of both is examined in their
// place, in a folder of its own beside the file). Fails when the file cannot be
// examined: SQLite's "database is locked" once `busy_timeout` has passed or when
// the file was written while it was copied, an I/O error, no file. Such a file is
// not known to be damaged.
Result<std::optional<std::string>> find_damage(const std::filesystem::path& path,
                                               std::chrono::milliseconds busy_timeout);

}  // namespace tavrin::store
