#include "store/local_index.h"

#include "common/fs.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/time.h"
#include "common/utf8.h"
#include "store/masked_cut.h"
#include "store/sanitize.h"
#include "store/utils.h"

namespace tavrin::store {

namespace {

constexpr const char* kLogTarget = "tavrin::search";

constexpr const char* kLocalSchema = R"sql(
CREATE TABLE IF NOT EXISTS memory_units (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL DEFAULT '',
    unit_type TEXT NOT NULL,
    file_path TEXT,
    symbol_name TEXT,
    symbol_type TEXT,
    language TEXT,
    content TEXT,
    semantic_intent TEXT,
    sha256 TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_memory_file_path ON memory_units(file_path);
CREATE INDEX IF NOT EXISTS idx_memory_type ON memory_units(unit_type);
CREATE INDEX IF NOT EXISTS idx_memory_updated ON memory_units(updated_at);
CREATE INDEX IF NOT EXISTS idx_memory_symbol_name ON memory_units(symbol_name);

CREATE VIRTUAL TABLE IF NOT EXISTS memory_fts USING fts5(
    id UNINDEXED,
    content,
    symbol_name,
    symbol_type,
    file_path,
    semantic_intent,
    content='memory_units',
    content_rowid='rowid'
);

-- Triggers to keep FTS in sync
CREATE TRIGGER IF NOT EXISTS memory_units_ai AFTER INSERT ON memory_units BEGIN
    INSERT INTO memory_fts(rowid, id, content, symbol_name, symbol_type, file_path, semantic_intent)
    VALUES (new.rowid, new.id, new.content, new.symbol_name, new.symbol_type, new.file_path, new.semantic_intent);
END;

CREATE TRIGGER IF NOT EXISTS memory_units_ad AFTER DELETE ON memory_units BEGIN
    INSERT INTO memory_fts(memory_fts, rowid, id, content, symbol_name, symbol_type, file_path, semantic_intent)
    VALUES ('delete', old.rowid, old.id, old.content, old.symbol_name, old.symbol_type, old.file_path, old.semantic_intent);
END;

CREATE TRIGGER IF NOT EXISTS memory_units_au AFTER UPDATE ON memory_units BEGIN
    INSERT INTO memory_fts(memory_fts, rowid, id, content, symbol_name, symbol_type, file_path, semantic_intent)
    VALUES ('delete', old.rowid, old.id, old.content, old.symbol_name, old.symbol_type, old.file_path, old.semantic_intent);
    INSERT INTO memory_fts(rowid, id, content, symbol_name, symbol_type, file_path, semantic_intent)
    VALUES (new.rowid, new.id, new.content, new.symbol_name, new.symbol_type, new.file_path, new.semantic_intent);
END;

CREATE TABLE IF NOT EXISTS loop_events (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL DEFAULT '',
    pattern TEXT NOT NULL,
    count INTEGER NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    terminated INTEGER NOT NULL DEFAULT 0
);
)sql";

// True when `memory_units` exists and has a column named exactly "path". A
// failing table-info query counts as the current layout.
bool has_old_layout(Connection& conn) {
  auto rows = conn.query("PRAGMA table_info(memory_units)");
  if (!rows) return false;
  for (const Row& row : *rows)
    if (row.text("name") == "path") return true;
  return false;
}

// The old layout's units cannot be carried over, so its tables are dropped and
// made afresh; `loop_events` is left alone. Done in one transaction, after a
// second look under the write lock, so that two processes meeting an old file
// at once neither drop the other's fresh tables nor leave the file without them.
Result<void> rebuild_old_layout(Connection& conn) {
  auto tx = TRY(Transaction::begin(conn));
  if (has_old_layout(conn)) {
    log::debug(kLogTarget, "Detected old schema. Re-bootstrapping database...");
    (void)conn.exec("DROP TABLE IF EXISTS memory_units");
    (void)conn.exec("DROP TABLE IF EXISTS memory_fts");
  }
  TRY_VOID(conn.exec(kLocalSchema));
  return tx.commit();
}

// A text as a unit stores it: masked whole. Every text of every unit passes here
// when the unit is prepared.
std::string stored_text(std::string_view text) { return redact_secrets(text); }

// The file's text as stored in its unit: empty when not UTF-8, otherwise its
// window masked and then cut to its first kFileUnitMaxChars characters. A window
// of a file that goes on past it is masked as a text cut open.
std::string file_unit_content(const SourceBytes& source) {
  if (!source.valid_utf8) return {};
  const std::string_view window = truncate_bytes(source.bytes, kLargeFileWindowBytes);
  const bool goes_on =
      source.large || source.size > window.size() || source.bytes.size() > window.size();
  return masked_prefix_chars(window, kFileUnitMaxChars, goes_on ? Extent::Window : Extent::Whole);
}

}  // namespace

std::filesystem::path local_index_path(const std::filesystem::path& root) {
  return root / ".tavrin" / "index.sqlite";
}

std::string file_path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

namespace {

// How a pool's connections are kept: renewed after a while as the pool's defaults
// say, or for the life of the pool.
enum class Keep { Renewed, Whole };

Result<DatabasePool> open_local_index(const std::filesystem::path& db_path, OpenMode mode,
                                      size_t max_connections, bool large_page_cache = false,
                                      Keep keep = Keep::Renewed) {
  // <root>/.tavrin/index.sqlite: a link that leads out of its project is not followed,
  // so that no schema is applied to, and no answer read from, a database elsewhere.
  if (auto inside = refuse_link_out(db_path, db_path.parent_path().parent_path()); !inside)
    return fail(std::move(inside).error().context(
        fmt::format("Cannot open local DB: {}", file_path_text(db_path))));
  DatabaseOptions options;
  options.mode = mode;
  options.busy_timeout = kBusyTimeoutShort;
  options.max_connections = max_connections;
  options.large_page_cache = large_page_cache;
  if (keep == Keep::Whole) {
    options.idle_timeout = std::chrono::hours(24 * 365 * 100);
    options.max_lifetime = options.idle_timeout;
  }
  auto pool = DatabasePool::open(db_path, options);
  if (!pool) return fail(std::move(pool).error().context(
      fmt::format("Cannot open local DB: {}", file_path_text(db_path))));
  return pool;
}

}  // namespace

Result<DatabasePool> open_local_index(const std::filesystem::path& db_path, OpenMode mode) {
  return open_local_index(db_path, mode, DatabaseOptions{}.max_connections);
}

Result<void> apply_local_schema(Connection& conn) {
  auto applied = [&]() -> Result<void> {
    if (has_old_layout(conn)) return rebuild_old_layout(conn);
    // One transaction: a schema is applied whole or not at all. Deferred,
    // because on a database that has it the statements write nothing.
    auto tx = TRY(Transaction::begin(conn, Transaction::Lock::Deferred));
    // A full-text table made afresh beside stored units (it was dropped or lost)
    // is filled from them, or every search would find nothing.
    auto fts = TRY(conn.query_optional(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'memory_fts'"));
    TRY_VOID(conn.exec(kLocalSchema));
    if (!fts) TRY_VOID(rebuild_fts(conn));
    return tx.commit();
  }();
  if (!applied) return fail(std::move(applied).error().context("Failed to apply local schema"));
  return {};
}

Result<DatabasePool> apply_local_schema(const std::filesystem::path& root, OpenMode mode) {
  auto pool = TRY(open_local_index(local_index_path(root), mode));
  TRY_VOID(pool.with_connection([](Connection& conn) { return apply_local_schema(conn); }));
  return pool;
}

Result<DatabasePool> hold_local_index(const std::filesystem::path& root) {
  auto pool = TRY(open_local_index(local_index_path(root), OpenMode::ReadWriteCreate,
                                   DatabaseOptions{}.max_connections, false, Keep::Whole));
  TRY_VOID(pool.with_connection([](Connection& conn) { return apply_local_schema(conn); }));
  return pool;
}

// ---------------------------------------------------------------- SharedLocalIndex

namespace {

bool nothing_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace

SharedLocalIndex::SharedLocalIndex(std::filesystem::path root, size_t max_connections)
    : path_(local_index_path(root)), max_connections_(max_connections) {}

Result<std::optional<PooledConnection>> SharedLocalIndex::acquire(SchemaUse use) {
  if (nothing_at(path_)) {
    std::lock_guard lock(mu_);
    open_.reset();
    return std::optional<PooledConnection>();
  }
  std::optional<DatabasePool> pool;
  {
    std::lock_guard lock(mu_);
    if (open_) pool = open_->pool;
  }
  // Written in place (a commit, or a copy over it), the file is read anew by every
  // connection at its next read (rollback journal); another file at the path is not.
  if (pool && pool->file_replaced()) pool.reset();
  if (!pool) {
    // Never created here: the file was there a moment ago, and a search must not
    // leave an empty index behind when it has just been removed.
    // A server reads the same pages call after call (the unit counts scan a whole
    // index): a page cache that holds them saves hundreds of reads per call.
    pool = TRY(open_local_index(path_, OpenMode::ReadWrite, max_connections_,
                                /*large_page_cache=*/true));
    std::lock_guard lock(mu_);
    open_ = OpenIndex{*pool, std::nullopt, {}, std::nullopt};
  }
  auto conn = TRY(pool->acquire());
  if (use == SchemaUse::Apply) TRY_VOID(ensure_schema(*pool, *conn));
  return std::optional<PooledConnection>(std::move(conn));
}

std::optional<PathStamps> SharedLocalIndex::stamp_file_and_log() const {
  PathStamps stamps;
  if (!stamps.add(path_, FollowLinks::Yes) || !stamps.add(sqlite_side_file(path_, "-wal")))
    return std::nullopt;
  return stamps;
}

Result<void> SharedLocalIndex::ensure_schema(const DatabasePool& pool, Connection& conn) {
  // Every change of the schema is a write of the file (or, in WAL mode, of its log),
  // which moves its stamp: while both stand as they stood, settled, when the schema
  // was last found in place, it still is. Stamped before the look below, so that a
  // write during the look leaves a stamp that no longer matches.
  const Timestamp stamped_at = now_utc();
  std::optional<PathStamps> stamps = stamp_file_and_log();
  if (stamps) {
    std::lock_guard lock(mu_);
    if (open_ && open_->pool.same_pool(pool) && open_->unwritten_since == stamps) return {};
  }
  TRY_VOID(look_for_schema(pool, conn));
  if (stamps && stamps->settled_before(stamped_at)) {
    std::lock_guard lock(mu_);
    if (open_ && open_->pool.same_pool(pool)) open_->unwritten_since = std::move(stamps);
  }
  return {};
}

Result<void> SharedLocalIndex::look_for_schema(const DatabasePool& pool, Connection& conn) {
  // data_version moves when another connection, in this process or any other, has
  // committed to the file since this connection last read it; its own commits leave
  // it as it was. While it stands where it stood when this connection last found the
  // schema in place, nobody can have changed the schema.
  const int64_t data_version = TRY(conn.query_one("PRAGMA data_version")).int64(0);
  const Looked look{conn.handle(), conn.opened_at(), data_version};
  auto same_connection = [&](const Looked& l) {
    return l.db == look.db && l.opened_at == look.opened_at;
  };
  auto remember = [&](std::optional<int64_t> schema_version) {
    if (!open_ || !open_->pool.same_pool(pool)) return;
    if (schema_version) open_->schema_version = schema_version;
    auto& looked = open_->looked;
    std::erase_if(looked, same_connection);
    // Connections renewed by the pool leave their entries behind: the oldest go.
    if (looked.size() >= 2 * max_connections_) looked.erase(looked.begin());
    looked.push_back(look);
  };
  {
    std::lock_guard lock(mu_);
    if (open_ && open_->pool.same_pool(pool) && open_->schema_version) {
      for (const Looked& l : open_->looked)
        if (same_connection(l) && l.data_version == data_version) return {};
    }
  }
  // The schema cookie changes with every change of the file's schema, by any
  // connection: while it is the one seen after the schema was last applied, the
  // schema is in place and applying it again would change nothing.
  const int64_t version = TRY(conn.query_one("PRAGMA schema_version")).int64(0);
  {
    std::lock_guard lock(mu_);
    if (open_ && open_->pool.same_pool(pool) && open_->schema_version == version) {
      remember(std::nullopt);
      return {};
    }
  }
  auto applied = apply_local_schema(conn);
  if (!applied) {
    std::lock_guard lock(mu_);
    if (open_ && open_->pool.same_pool(pool)) open_.reset();
    return applied;
  }
  auto after = TRY(conn.query_one("PRAGMA schema_version"));
  std::lock_guard lock(mu_);
  remember(after.int64(0));
  return {};
}

PreparedFile prepare_source_units(const std::filesystem::path& path,
                                  const std::optional<SourceBytes>& source, std::string_view hash,
                                  const std::vector<Symbol>& symbols) {
  PreparedFile file;
  file.path_text = file_path_text(path);
  file.language = detect_language(path).value_or("unknown");
  file.hash = std::string(hash);
  file.file_unit_id = new_uuid_v4();
  if (source) file.content = file_unit_content(*source);
  file.symbols.reserve(symbols.size());
  for (const Symbol& symbol : symbols) {
    file.symbols.push_back(PreparedSymbol{new_uuid_v4(), std::string(symbol_kind_name(symbol.kind)),
                                          stored_text(symbol.name), symbol.language,
                                          stored_text(symbol.signature),
                                          stored_text(symbol.doc)});
  }
  return file;
}

PreparedFile prepare_file_units(const std::filesystem::path& path,
                                std::optional<std::string_view> bytes, std::string_view hash,
                                const std::vector<Symbol>& symbols) {
  std::optional<SourceBytes> source;
  if (bytes) {
    source.emplace();
    source->bytes = std::string(truncate_bytes(*bytes, kLargeFileWindowBytes));
    source->size = bytes->size();
    source->valid_utf8 = is_valid_utf8(*bytes);
  } else if (auto read = read_source_file(path)) {
    source = std::move(*read);
  }
  return prepare_source_units(path, source, hash, symbols);
}

Result<void> store_prepared_file(Connection& conn, const PreparedFile& file) {
  const std::string now = format_rfc3339(now_utc(), UtcSuffix::PlusZero);
  auto tx = TRY(Transaction::begin(conn));
  TRY_VOID(conn.execute("DELETE FROM memory_units WHERE file_path = ?1", file.path_text));
  TRY_VOID(conn.execute(
      "INSERT INTO memory_units (id, unit_type, file_path, language, content, sha256, "
      "created_at, updated_at) VALUES (?1, 'file', ?2, ?3, ?4, ?5, ?6, ?6)",
      file.file_unit_id, file.path_text, file.language, file.content, file.hash, now));
  if (!file.symbols.empty()) {
    auto insert = TRY(conn.prepare(
        "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, language, "
        "content, semantic_intent, sha256, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?2, ?5, ?6, ?7, ?8, ?9, ?9)"));
    for (const PreparedSymbol& symbol : file.symbols) {
      TRY_VOID(insert
                   .bind(symbol.id, symbol.kind, file.path_text, symbol.name, symbol.language,
                         symbol.signature, symbol.doc, file.hash, now)
                   .run());
    }
  }
  TRY_VOID(tx.commit());
  log::debug(kLogTarget, "Upserted {} symbols for {}", file.symbols.size(), file.path_text);
  return {};
}

PreparedCommit prepare_commit_unit(std::string_view commit_id, std::string_view author,
                                   std::string_view summary) {
  return PreparedCommit{
      std::string(commit_id), stored_text(summary),
      stored_text(fmt::format("commit {}\nAuthor: {}\n\n{}", commit_id, author, summary))};
}

Result<void> store_commit_unit(const DatabasePool& pool, const PreparedCommit& commit) {
  const std::string now = format_rfc3339(now_utc(), UtcSuffix::PlusZero);
  TRY_VOID(pool.execute(
      "INSERT OR IGNORE INTO memory_units (id, unit_type, symbol_name, language, content, sha256, "
      "created_at, updated_at) VALUES (?1, 'git_commit', ?2, 'git', ?3, ?4, ?5, ?5)",
      new_uuid_v4(), commit.summary, commit.content, commit.commit_id, now));
  return {};
}

Result<void> index_file(Connection& conn, const std::filesystem::path& path,
                        std::string_view hash, const std::vector<Symbol>& symbols) {
  return store_prepared_file(conn, prepare_file_units(path, std::nullopt, hash, symbols));
}

Result<void> index_file(const DatabasePool& pool, const std::filesystem::path& path,
                        std::string_view hash, const std::vector<Symbol>& symbols) {
  return pool.with_connection(
      [&](Connection& conn) { return index_file(conn, path, hash, symbols); });
}

Result<void> begin_fts_batch(Connection& conn, const std::vector<std::string>& path_texts) {
  if (!conn.in_transaction()) return fail("An FTS batch needs an open transaction");
  TRY_VOID(conn.exec("CREATE TEMP TABLE IF NOT EXISTS fts_batch_paths (path TEXT PRIMARY KEY)"));
  TRY_VOID(conn.exec("DELETE FROM temp.fts_batch_paths"));
  auto insert = TRY(conn.prepare("INSERT OR IGNORE INTO temp.fts_batch_paths (path) VALUES (?1)"));
  for (const auto& path : path_texts) TRY_VOID(insert.bind(path).run());
  TRY_VOID(conn.exec(
      "INSERT INTO memory_fts(memory_fts, rowid, id, content, symbol_name, symbol_type, file_path, "
      "semantic_intent) SELECT 'delete', rowid, id, content, symbol_name, symbol_type, file_path, "
      "semantic_intent FROM memory_units WHERE file_path IN (SELECT path FROM temp.fts_batch_paths)"));
  TRY_VOID(conn.exec("DROP TRIGGER IF EXISTS memory_units_ai"));
  TRY_VOID(conn.exec("DROP TRIGGER IF EXISTS memory_units_ad"));
  return {};
}

Result<void> finish_fts_batch(Connection& conn) {
  if (!conn.in_transaction()) return fail("An FTS batch needs an open transaction");
  TRY_VOID(conn.exec(
      "INSERT INTO memory_fts(rowid, id, content, symbol_name, symbol_type, file_path, "
      "semantic_intent) SELECT rowid, id, content, symbol_name, symbol_type, file_path, "
      "semantic_intent FROM memory_units WHERE file_path IN (SELECT path FROM temp.fts_batch_paths)"));
  TRY_VOID(conn.exec("DELETE FROM temp.fts_batch_paths"));
  // The schema text creates only what is missing: here, the two triggers.
  TRY_VOID(conn.exec(kLocalSchema));
  return {};
}

Result<std::vector<std::string>> stored_file_paths(Connection& conn) {
  auto rows = TRY(conn.query(
      "SELECT DISTINCT file_path FROM memory_units WHERE file_path IS NOT NULL"));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(row.text(0));
  return out;
}

namespace {

// The path's text without a trailing separator: the stored files at or below it
// are those stored under it, and those from "p/" up to "p0" ('0' follows '/'): a
// range on the file_path index, with no LIKE pattern to escape.
std::string folder_text(const std::filesystem::path& path) {
  std::string text = file_path_text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

Result<bool> holds_units_at_or_below(Connection& conn, const std::filesystem::path& path) {
  const std::string text = folder_text(path);
  auto row = TRY(conn.query_one(
      "SELECT EXISTS(SELECT 1 FROM memory_units WHERE file_path = ?1) "
      "OR EXISTS(SELECT 1 FROM memory_units WHERE file_path >= ?2 AND file_path < ?3)",
      text, text + "/", text + "0"));
  return row.int64(0) != 0;
}

Result<std::vector<std::string>> stored_paths_at_or_below(Connection& conn,
                                                          const std::filesystem::path& path) {
  const std::string text = folder_text(path);
  auto rows = TRY(conn.query(
      "SELECT DISTINCT file_path FROM memory_units WHERE file_path = ?1 "
      "UNION SELECT DISTINCT file_path FROM memory_units WHERE file_path >= ?2 AND file_path < ?3",
      text, text + "/", text + "0"));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(row.text(0));
  return out;
}

Result<void> remove_file_units(Connection& conn, const std::vector<std::string>& path_texts) {
  if (path_texts.empty()) return {};
  auto tx = TRY(Transaction::begin(conn));
  // The full-text rows go in one statement, not row by row through the trigger.
  TRY_VOID(begin_fts_batch(conn, path_texts));
  TRY_VOID(conn.exec(
      "DELETE FROM memory_units WHERE file_path IN (SELECT path FROM temp.fts_batch_paths)"));
  TRY_VOID(finish_fts_batch(conn));
  TRY_VOID(tx.commit());
  log::debug(kLogTarget, "Removed the units of {} file(s) no longer in the project",
             path_texts.size());
  return {};
}

Result<void> exec_local_schema(Connection& conn) { return conn.exec(kLocalSchema); }

Result<void> rebuild_fts(Connection& conn) {
  TRY_VOID(conn.execute("INSERT INTO memory_fts(memory_fts) VALUES('rebuild')"));
  return {};
}

Result<void> rebuild_fts(const DatabasePool& pool) {
  return pool.with_connection([](Connection& conn) { return rebuild_fts(conn); });
}

Result<std::optional<std::string>> stored_file_hash(const DatabasePool& pool,
                                                    const std::filesystem::path& path) {
  auto row = TRY(pool.query_optional(
      // "+": by the file_path index, not the unit_type one (every file unit).
      "SELECT sha256 FROM memory_units WHERE file_path = ?1 AND +unit_type = 'file' LIMIT 1",
      file_path_text(path)));
  if (!row) return std::optional<std::string>();
  return row->optional_text(0);
}

MemoryUnit memory_unit_from_row(const Row& row) {
  MemoryUnit unit;
  auto text = [&](std::string_view name, std::string& out) {
    if (int i = row.index_of(name); i >= 0) out = row.text(i);
  };
  auto optional = [&](std::string_view name, std::optional<std::string>& out) {
    if (int i = row.index_of(name); i >= 0) out = row.optional_text(i);
  };
  text("id", unit.id);
  text("project_id", unit.project_id);
  text("unit_type", unit.unit_type);
  optional("file_path", unit.file_path);
  optional("symbol_name", unit.symbol_name);
  optional("symbol_type", unit.symbol_type);
  optional("language", unit.language);
  optional("content", unit.content);
  optional("semantic_intent", unit.semantic_intent);
  optional("sha256", unit.sha256);
  text("created_at", unit.created_at);
  text("updated_at", unit.updated_at);
  return unit;
}

}  // namespace tavrin::store
