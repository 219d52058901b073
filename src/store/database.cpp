#include "store/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/fs.h"
#include "store/sqlite_open.h"

namespace tavrin::store {

namespace detail {

// A statement its connection keeps compiled, and whether a handle to it is alive.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;
  // The connection closed while a handle had it: the handle finalizes it (SQLite
  // closes the connection then) and frees this.
  bool orphaned = false;
};

// The statements of one connection, by SQL text. The texts are compile-time
// constants (Sql), so the keys view storage that lives as long as the program.
struct StatementCache {
  // A bound on what one connection keeps: every statement of the program fits many
  // times over; past it a statement is compiled for each use, as before.
  static constexpr size_t kMaxKept = 512;
  std::unordered_map<std::string_view, std::unique_ptr<CachedStatement>> by_sql;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() {
    for (auto& [sql, kept] : by_sql) {
      if (kept->lent) {
        kept->orphaned = true;
        (void)kept.release();
      } else {
        sqlite3_finalize(kept->stmt);
      }
    }
  }
};

}  // namespace detail

namespace {

// SQLite's words for the last failure of `db` (or `message`, sqlite3_exec's copy of
// them), in the call that `opens` was made just before. A full disk is named as
// such, with the folder of the database file: SQLite's "database or disk is full"
// says neither which disk nor that it is no fault of the file, and the step that
// meets it may be far from any path in the error's chain.
Error sqlite_error(sqlite3* db, const RefusedOpens& opens, const char* message = nullptr) {
  if (!db) return Error("out of memory");
  // A file SQLite could not open in that call because it is not a regular file is
  // named, with what stands there (store/sqlite_open.h), in place of "unable to open
  // database file", or of "attempt to write a readonly database" from a read-only
  // connection that took a journal it could not open for one to roll back.
  std::optional<Error> refused = opens.latest();
  const int code = sqlite3_extended_errcode(db);
  if (refused && ((code & 0xff) == SQLITE_CANTOPEN || code == SQLITE_READONLY_ROLLBACK))
    return std::move(*refused);
  Error err(message ? message : sqlite3_errmsg(db));
  if ((sqlite3_extended_errcode(db) & 0xff) != SQLITE_FULL) return err;
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return err;  // a temporary or in-memory database
  return full_disk_error(std::move(err), file);
}

// SQLite here is built with URI filenames on by default, so a relative name that
// begins with "file:" (or is ":memory:") would not be read as a plain file name.
// Anchoring relative names at "./" keeps every name a plain path.
std::string file_name_for_open(const std::filesystem::path& path) {
  std::string name = path.string();
  if (path.is_relative()) name = "./" + name;
  return name;
}

// SQLite keeps allocation statistics under one process-wide mutex unless told not to.
// Nothing here reads them, and with many threads opening connections at once (the
// portal opens one per request) every allocation would queue on that mutex. The
// setting must come before SQLite initialises, that is before the first open.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    install_sqlite_open_check();
  });
}

int open_flags(OpenMode mode) {
  int flags = SQLITE_OPEN_NOMUTEX;  // one thread at a time per connection: the pool sees to it
  switch (mode) {
    case OpenMode::ReadOnly: return flags | SQLITE_OPEN_READONLY;
    case OpenMode::ReadWrite: return flags | SQLITE_OPEN_READWRITE;
    case OpenMode::ReadWriteCreate: return flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  }
  return flags | SQLITE_OPEN_READONLY;
}

bool only_blank_or_comments(const char* p) {
  while (*p) {
    if (std::strchr(" \t\r\n\f\v;", *p)) {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      if (!end) return true;
      p = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// SQLite's answers that the file itself is damaged: a b-tree, the header or the
// schema that cannot be what they claim (SQLITE_CORRUPT, extended codes included),
// or no database at all (SQLITE_NOTADB). A locked file, a failed read or write and a
// full disk are other codes: the file is as it was.
bool is_damage_code(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void note_damage(std::atomic<bool>* mark, int rc) {
  if (mark && is_damage_code(rc)) mark->store(true, std::memory_order_relaxed);
}

Value column_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, col);
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_BLOB: {
      const void* data = sqlite3_column_blob(stmt, col);
      int n = sqlite3_column_bytes(stmt, col);
      return std::string(static_cast<const char*>(data), static_cast<size_t>(n));
    }
    default: {
      const unsigned char* data = sqlite3_column_text(stmt, col);
      int n = sqlite3_column_bytes(stmt, col);
      return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- Row

std::string Row::text(int col) const {
  const Value& v = value(col);
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return {};
}

std::optional<std::string> Row::optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

int64_t Row::int64(int col) const {
  const Value& v = value(col);
  if (auto i = std::get_if<int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto s = std::get_if<std::string>(&v)) {
    int64_t out = 0;
    const char* begin = s->data();
    while (begin < s->data() + s->size() && (*begin == ' ' || *begin == '+')) ++begin;
    std::from_chars(begin, s->data() + s->size(), out);
    return out;
  }
  return 0;
}

std::optional<int64_t> Row::optional_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

double Row::real(int col) const {
  const Value& v = value(col);
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0.0;
}

int Row::index_of(std::string_view name) const {
  if (!names_) return -1;
  for (size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == name) return static_cast<int>(i);
  return -1;
}

int Row::checked_index(std::string_view name) const {
  int i = index_of(name);
  if (i < 0) throw std::out_of_range(fmt::format("no column named {}", name));
  return i;
}

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, std::string_view sql,
                     std::atomic<bool>* damage, detail::CachedStatement* kept)
    : db_(db), stmt_(stmt), sql_(sql), damage_(damage), kept_(kept) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(other.sql_),
      bind_error_(std::move(other.bind_error_)),
      borrowed_(std::exchange(other.borrowed_, false)),
      names_(std::move(other.names_)),
      damage_(other.damage_),
      kept_(std::exchange(other.kept_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = other.sql_;
    bind_error_ = std::move(other.bind_error_);
    borrowed_ = std::exchange(other.borrowed_, false);
    names_ = std::move(other.names_);
    damage_ = other.damage_;
    kept_ = std::exchange(other.kept_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (kept_ && kept_->orphaned) {
    sqlite3_finalize(stmt_);
    delete kept_;
    kept_ = nullptr;
  } else if (kept_) {
    // Back to its connection as a fresh prepare would give it: no run under way (which
    // would hold a read lock), no values bound.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    kept_->lent = false;
    kept_ = nullptr;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

void Statement::prepare_for_binding() {
  if (sqlite3_stmt_busy(stmt_)) sqlite3_reset(stmt_);
  bind_error_.reset();
}

void Statement::check_parameter_count(int given) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (expected != given && !bind_error_)
    bind_error_ = Error::format("statement expects {} parameter(s), {} given", expected, given);
}

void Statement::note_bind_result(int rc, int index) {
  if (rc != SQLITE_OK && !bind_error_)
    bind_error_ = Error::format("cannot bind parameter {}: {}", index, sqlite3_errmsg(db_));
}

void Statement::record_bind_error(int index, std::string_view what) {
  if (!bind_error_) bind_error_ = Error::format("cannot bind parameter {}: {}", index, what);
}

void Statement::bind_null(int index) { note_bind_result(sqlite3_bind_null(stmt_, index), index); }

void Statement::bind_int64(int index, int64_t value) {
  note_bind_result(sqlite3_bind_int64(stmt_, index, value), index);
}

void Statement::bind_double(int index, double value) {
  note_bind_result(sqlite3_bind_double(stmt_, index, value), index);
}

void Statement::bind_text(int index, std::string_view value) {
  note_bind_result(sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8),
                   index);
}

void Statement::bind_borrowed_text(int index, std::string_view value) {
  borrowed_ = true;
  note_bind_result(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC,
                                       SQLITE_UTF8),
                   index);
}

void Statement::end_run() {
  sqlite3_reset(stmt_);
  if (borrowed_) {
    sqlite3_clear_bindings(stmt_);
    borrowed_ = false;
  }
}

Result<bool> Statement::step() {
  if (bind_error_) {
    end_run();
    return fail(*bind_error_);
  }
  const RefusedOpens opens;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  note_damage(damage_, rc);
  Error err = sqlite_error(db_, opens);
  end_run();
  return fail(std::move(err));
}

Result<int64_t> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
  }
  int64_t changed = sqlite3_changes64(db_);
  end_run();
  return changed;
}

Result<std::vector<Row>> Statement::fetch_all() {
  std::vector<Row> rows;
  for (;;) {
    auto more = step();
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    rows.push_back(row());
  }
  end_run();
  return rows;
}

Result<std::optional<Row>> Statement::fetch_optional() {
  auto more = step();
  if (!more) return fail(std::move(more).error());
  std::optional<Row> out;
  if (*more) out = row();
  end_run();
  return out;
}

Result<Row> Statement::fetch_one() {
  auto row = TRY(fetch_optional());
  if (!row) return fail(std::string(kNoRowsMessage));
  return std::move(*row);
}

std::shared_ptr<const std::vector<std::string>> Statement::column_names() const {
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names->emplace_back(name ? name : "");
    }
    names_ = std::move(names);
  }
  return names_;
}

Row Statement::row() const {
  int n = sqlite3_column_count(stmt_);
  std::vector<Value> values;
  values.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(column_value(stmt_, i));
  return Row(column_names(), std::move(values));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Statement::text(int col) const {
  const unsigned char* data = sqlite3_column_text(stmt_, col);
  if (!data) return {};
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  borrowed_ = false;
  bind_error_.reset();
}

// ---------------------------------------------------------------- Connection

Result<Connection> Connection::open(const std::filesystem::path& path,
                                    const DatabaseOptions& options) {
  return open(path, options, std::make_shared<std::atomic<bool>>(false));
}

Result<Connection> Connection::open(const std::filesystem::path& path,
                                    const DatabaseOptions& options,
                                    std::shared_ptr<std::atomic<bool>> damage) {
  if (path.empty()) return fail("database path is empty");
  configure_sqlite_once();
  const RefusedOpens opens;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file_name_for_open(path).c_str(), &db, open_flags(options.mode),
                           nullptr);
  if (rc != SQLITE_OK) {
    note_damage(damage.get(), rc);
    Error err = sqlite_error(db, opens);
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  Connection conn(db, std::move(damage));
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  if (options.foreign_keys) TRY_VOID(conn.exec("PRAGMA foreign_keys = ON"));
  if (options.large_page_cache) TRY_VOID(conn.exec("PRAGMA cache_size = -32768"));
  // Reading the header makes a file that is not a database fail here rather
  // than at the caller's first query.
  TRY_VOID(conn.exec("PRAGMA schema_version"));
  return conn;
}

Connection::Connection(sqlite3* db, std::shared_ptr<std::atomic<bool>> damage)
    : db_(db),
      opened_at_(std::chrono::steady_clock::now()),
      damage_(std::move(damage)),
      kept_(std::make_unique<detail::StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      opened_at_(other.opened_at_),
      damage_(std::move(other.damage_)),
      kept_(std::move(other.kept_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    opened_at_ = other.opened_at_;
    damage_ = std::move(other.damage_);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // The kept statements first: a connection closed with statements alive stays open
  // until they are finalized.
  kept_.reset();
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

size_t Connection::kept_statements() const { return kept_ ? kept_->by_sql.size() : 0; }

Result<void> Connection::exec(Sql sql) {
  // sqlite3_exec needs a terminated text; Sql always views a whole literal.
  std::string text(sql.view());
  char* message = nullptr;
  const RefusedOpens opens;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    note_damage(damage_.get(), rc);
    Error err = sqlite_error(db_, opens, message);
    sqlite3_free(message);
    return fail(std::move(err));
  }
  return {};
}

Result<Statement> Connection::prepare(Sql sql) {
  const std::string_view text = sql.view();
  detail::CachedStatement* kept = nullptr;
  if (kept_) {
    if (auto it = kept_->by_sql.find(text); it != kept_->by_sql.end()) {
      if (!it->second->lent) {
        it->second->lent = true;
        return Statement(db_, it->second->stmt, text, damage_.get(), it->second.get());
      }
    } else if (kept_->by_sql.size() < detail::StatementCache::kMaxKept) {
      kept = kept_->by_sql.emplace(text, std::make_unique<detail::CachedStatement>())
                 .first->second.get();
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const RefusedOpens opens;
  int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()),
                              kept ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  std::string rest(tail ? tail : "", tail ? static_cast<size_t>(text.data() + text.size() - tail)
                                          : 0);
  const bool one_statement = stmt && only_blank_or_comments(rest.c_str());
  if (rc != SQLITE_OK || !one_statement) {
    if (kept) kept_->by_sql.erase(text);
    if (rc != SQLITE_OK) {
      note_damage(damage_.get(), rc);
      sqlite3_finalize(stmt);
      return fail(sqlite_error(db_, opens));
    }
    sqlite3_finalize(stmt);
    if (!stmt) return fail("empty SQL statement");
    return fail("prepare takes one statement; run several with exec");
  }
  if (kept) {
    kept->stmt = stmt;
    kept->lent = true;
  }
  return Statement(db_, stmt, text, damage_.get(), kept);
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

bool Connection::file_moved() const {
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

uint32_t Connection::content_version() const {
  unsigned version = 0;
  (void)sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  return version;
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---------------------------------------------------------------- StatementDeadline

StatementDeadline::StatementDeadline(Connection& conn, std::chrono::steady_clock::duration budget)
    : db_(conn.handle()), deadline_(std::chrono::steady_clock::now() + budget) {
  sqlite3_progress_handler(db_, kDeadlineCheckSteps, &StatementDeadline::on_progress, this);
}

StatementDeadline::~StatementDeadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int StatementDeadline::on_progress(void* self) {
  auto* guard = static_cast<StatementDeadline*>(self);
  if (std::chrono::steady_clock::now() < guard->deadline_) return 0;
  guard->expired_ = true;
  return 1;
}

// ---------------------------------------------------------------- Transaction

Result<Transaction> Transaction::begin(Connection& conn, Lock lock) {
  if (conn.in_transaction()) {
    // Savepoints of one name stack: RELEASE and ROLLBACK TO find the newest.
    TRY_VOID(conn.exec("SAVEPOINT tavrin_nested"));
    return Transaction(&conn, true);
  }
  if (lock == Lock::Immediate) TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
  else TRY_VOID(conn.exec("BEGIN DEFERRED"));
  return Transaction(&conn, false);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), nested_(other.nested_), done_(std::exchange(other.done_, true)) {}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (done_) return fail("transaction already finished");
  if (nested_) TRY_VOID(conn_->exec("RELEASE tavrin_nested"));
  else TRY_VOID(conn_->exec("COMMIT"));
  done_ = true;
  return {};
}

void Transaction::rollback() {
  if (done_) return;
  done_ = true;
  // Failures are ignored on purpose: SQLite may already have rolled the
  // transaction back itself (disk full, out of memory).
  if (nested_) {
    (void)conn_->exec("ROLLBACK TO tavrin_nested");
    (void)conn_->exec("RELEASE tavrin_nested");
  } else if (conn_->in_transaction()) {
    (void)conn_->exec("ROLLBACK");
  }
}

// ---------------------------------------------------------------- Pool

namespace detail {

struct IdleConnection {
  Connection conn;
  std::chrono::steady_clock::time_point since;
};

struct PoolState {
  std::filesystem::path path;
  DatabaseOptions options;
  std::optional<FileIdentity> identity;  // of the file opened; none: unknown, counts as replaced
  bool opened_read_only = false;         // to write, but SQLite could only read the file
  // Set by any of the pool's connections that SQLite told the file is damaged.
  std::shared_ptr<std::atomic<bool>> damage = std::make_shared<std::atomic<bool>>(false);
  // The connection that answered the last file_change() (its handle and when it was
  // opened: a handle's address may come again) and the data_version it gave.
  struct Look {
    sqlite3* db = nullptr;
    std::chrono::steady_clock::time_point opened_at;
    int64_t data_version = 0;
    bool operator==(const Look&) const = default;
  };
  std::mutex look_mu;
  std::optional<Look> last_look;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IdleConnection> idle;
  size_t open = 0;

  size_t limit() const { return options.max_connections == 0 ? 1 : options.max_connections; }

  bool expired(const IdleConnection& c, std::chrono::steady_clock::time_point now) const {
    return now - c.since > options.idle_timeout || now - c.conn.opened_at() > options.max_lifetime;
  }

  void release(Connection conn) {
    // A caller that left a transaction open must not hand it to the next one.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    std::lock_guard lock(mu);
    if (conn.in_transaction()) {
      --open;
    } else {
      idle.push_back({std::move(conn), std::chrono::steady_clock::now()});
    }
    cv.notify_one();
  }
};

}  // namespace detail

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool, Connection conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {
  other.conn_.reset();
}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->release(std::move(*conn_));
}

Result<DatabasePool> DatabasePool::open(const std::filesystem::path& path,
                                        const DatabaseOptions& options) {
  auto state = std::make_shared<detail::PoolState>();
  state->path = path;
  state->options = options;
  auto first = TRY(Connection::open(path, options, state->damage));
  // The file at the path is the one opened unless it was replaced in between.
  state->identity = file_identity(path);
  if (first.file_moved()) state->identity.reset();
  state->opened_read_only = options.mode != OpenMode::ReadOnly && first.read_only();
  if (auto version = first.query_one("PRAGMA data_version"))
    state->last_look = detail::PoolState::Look{first.handle(), first.opened_at(), version->int64(0)};
  state->idle.push_back({std::move(first), std::chrono::steady_clock::now()});
  state->open = 1;
  return DatabasePool(std::move(state));
}

Result<PooledConnection> DatabasePool::acquire() const {
  auto& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + s.options.acquire_timeout;
  std::vector<Connection> stale;  // closed outside the lock
  std::unique_lock lock(s.mu);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!s.idle.empty()) {
      detail::IdleConnection c = std::move(s.idle.back());
      s.idle.pop_back();
      if (s.expired(c, now) || c.conn.in_transaction()) {
        --s.open;
        stale.push_back(std::move(c.conn));
        continue;
      }
      return PooledConnection(state_, std::move(c.conn));
    }
    if (s.open < s.limit()) {
      ++s.open;
      lock.unlock();
      auto conn = Connection::open(s.path, s.options, s.damage);
      if (!conn) {
        lock.lock();
        --s.open;
        s.cv.notify_one();
        return fail(std::move(conn).error());
      }
      return PooledConnection(state_, std::move(*conn));
    }
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && s.idle.empty() &&
        s.open >= s.limit())
      return fail("timed out waiting for a free database connection");
  }
}

const std::filesystem::path& DatabasePool::path() const { return state_->path; }

const DatabaseOptions& DatabasePool::options() const { return state_->options; }

bool DatabasePool::file_replaced() const {
  return !state_->identity || file_identity(state_->path) != state_->identity;
}

Result<DatabasePool::FileChange> DatabasePool::file_change() const {
  if (file_replaced()) return FileChange::Replaced;
  std::error_code ec;
  if (std::filesystem::file_size(state_->path, ec) == 0 && !ec) return FileChange::Emptied;
  auto conn = TRY(acquire());
  auto version = TRY(conn->query_one("PRAGMA data_version"));
  const detail::PoolState::Look look{conn->handle(), conn->opened_at(), version.int64(0)};
  std::lock_guard lock(state_->look_mu);
  const bool same = state_->last_look == look;
  state_->last_look = look;
  return same ? FileChange::None : FileChange::Written;
}

bool DatabasePool::opened_read_only() const { return state_->opened_read_only; }

bool DatabasePool::damage_seen() const {
  return state_->damage->load(std::memory_order_relaxed);
}

size_t DatabasePool::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

// ---------------------------------------------------------------- find_damage
//
// The examination changes neither the file nor what lies beside it. A connection
// that opens a file left with a hot journal (a writer killed mid-transaction) plays
// the journal back into the file and deletes it; a damaged file is kept as evidence
// (store/damaged_index.h), with its journal, byte for byte, so no connection of ours
// may do that to it. Two ways are left, both without a URI (file names only):
//  - no journal or write-ahead log beside the file: it is opened read-only in place.
//    SQLite then writes nothing; should a hot journal appear meanwhile, it answers
//    SQLITE_READONLY_ROLLBACK rather than play it back (nor does it make a WAL
//    file, since the header must not ask for one);
//  - otherwise a private copy of the file and its journal or log, made in the
//    file's own folder, is examined: SQLite plays the copy's journal back, as any
//    connection would the file's, so the verdict is the one the index will meet,
//    and the originals stay as found. `immutable` (a URI parameter) would read the
//    file as if no journal were there: half a transaction, a verdict of no use.
// Copying costs a read and a write of the file, so it is kept to the rare file
// that has something beside it; a file written while it was copied is "locked".

namespace {

// What SQLite may play back into a database at its open; "-shm" is rebuilt from the log.
constexpr std::array<std::string_view, 2> kPlayedBack{kSqliteSideFiles[0], kSqliteSideFiles[1]};

// What changes when a file is written, replaced or removed.
struct FileLook {
  bool present = false;
  bool regular = false;  // what SQLite could play back: a folder in its place is none
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const FileLook&) const = default;
};

FileLook look_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), st.st_dev, st.st_ino, st.st_size,
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

std::vector<FileLook> looks_at(const std::filesystem::path& path) {
  std::vector<FileLook> looks{look_at(path)};
  for (std::string_view suffix : kSqliteSideFiles)
    looks.push_back(look_at(sqlite_side_file(path, suffix)));
  return looks;
}

// True when the file's header asks for a write-ahead log (format numbers 2 at
// offsets 18 and 19): a connection would make one beside it, read-only or not.
bool asks_for_wal(const std::filesystem::path& path) {
  auto head = read_regular_file_prefix(path, 20);
  return head && head->bytes.size() == 20 && (head->bytes[18] == 2 || head->bytes[19] == 2);
}

// SQLite's examination of the file it opens as `name` with `flags`; `code` is
// SQLite's extended code when it fails.
Result<std::optional<std::string>> quick_check(const std::string& name, int flags,
                                               std::chrono::milliseconds busy_timeout, int& code) {
  const RefusedOpens opens;  // over the whole examination, from the open on
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (db) sqlite3_extended_result_codes(db.get(), 1);
  // A damaged file may fail at once, when the statement is prepared (the header
  // and the schema are read) or while it steps (a b-tree cut short); anywhere, only
  // SQLite's codes tell damage from a lock or an I/O error.
  auto verdict = [&](int rc) -> Result<std::optional<std::string>> {
    code = rc;
    if (is_damage_code(rc)) return std::optional<std::string>(sqlite3_errstr(rc));
    return fail(sqlite_error(db.get(), opens));
  };
  if (opened != SQLITE_OK) return verdict(opened);
  sqlite3_busy_timeout(db.get(), static_cast<int>(busy_timeout.count()));
  sqlite3_stmt* raw_stmt = nullptr;
  const int prepared = sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, &raw_stmt, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw_stmt, sqlite3_finalize);
  if (prepared != SQLITE_OK) return verdict(prepared);
  // One row "ok", or one row per finding.
  std::optional<std::string> finding;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    std::string row = text ? reinterpret_cast<const char*>(text) : "";
    if (row != "ok" && !finding) finding = std::move(row);
  }
  if (rc != SQLITE_DONE) return verdict(rc);
  return finding;
}

Result<void> copy_file_to(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto source = TRY(open_regular_file(from, O_RDONLY));
  UniqueFd target{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (!target.valid()) return fail_errno(errno);
  Result<void> written;
  TRY_VOID(read_fd_chunks(source.get(), [&](std::string_view bytes) {
    if (written) written = write_all(target.get(), bytes);
  }));
  return written;
}

// The examination of a private copy of the file and what SQLite would play back
// into it, made in a folder of its own beside the file and removed after.
Result<std::optional<std::string>> examine_copy(const std::filesystem::path& path,
                                                std::chrono::milliseconds busy_timeout) {
  namespace stdfs = std::filesystem;
  const std::vector<FileLook> before = looks_at(path);
  std::string folder_name = stdfs::absolute(path).string() + ".examined-XXXXXX";
  if (!::mkdtemp(folder_name.data())) return fail_errno(errno);
  const stdfs::path folder = folder_name;
  struct Removed {
    const stdfs::path& folder;
    ~Removed() {
      std::error_code ec;
      stdfs::remove_all(folder, ec);
    }
  } removed{folder};
  const stdfs::path copy = folder / path.filename();
  TRY_VOID(copy_file_to(path, copy));
  for (std::string_view suffix : kPlayedBack) {
    if (!look_at(sqlite_side_file(path, suffix)).regular) continue;
    TRY_VOID(copy_file_to(sqlite_side_file(path, suffix), sqlite_side_file(copy, suffix)));
  }
  int code = SQLITE_OK;
  auto found = quick_check(file_name_for_open(copy), SQLITE_OPEN_READWRITE, busy_timeout, code);
  if (looks_at(path) != before)
    return fail(Error(sqlite3_errstr(SQLITE_BUSY))
                    .context(fmt::format("{} was written while it was examined", path.string())));
  return found;
}

}  // namespace

std::filesystem::path sqlite_side_file(const std::filesystem::path& database, std::string_view suffix) {
  std::filesystem::path out = database;
  out += std::string(suffix);
  return out;
}

Result<std::optional<std::string>> find_damage(const std::filesystem::path& path,
                                               std::chrono::milliseconds busy_timeout) {
  if (path.empty()) return fail("database path is empty");
  configure_sqlite_once();
  bool alone = !asks_for_wal(path);
  for (std::string_view suffix : kPlayedBack)
    alone = alone && !look_at(sqlite_side_file(path, suffix)).regular;
  if (alone) {
    int code = SQLITE_OK;
    auto found = quick_check(file_name_for_open(path), SQLITE_OPEN_READONLY, busy_timeout, code);
    // SQLite would have written (a journal to play back): the copy tells.
    if (found || (code & 0xff) != SQLITE_READONLY) return found;
  }
  return examine_copy(path, busy_timeout);
}

}  // namespace tavrin::store
