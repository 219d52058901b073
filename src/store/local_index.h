// The local index: `index.sqlite` in a project's `.tavrin` folder.
//
// It keeps the project's code memory as memory units, one row of `memory_units`
// per indexed file, per symbol found in that file, and per git commit the
// watcher records, and an FTS5 table `memory_fts` over them:
//
//   memory_units(id TEXT PRIMARY KEY, project_id TEXT NOT NULL DEFAULT '',
//                unit_type TEXT NOT NULL, file_path, symbol_name, symbol_type,
//                language, content, semantic_intent, sha256,
//                created_at TEXT NOT NULL, updated_at TEXT NOT NULL)
//     indexes idx_memory_file_path(file_path), idx_memory_type(unit_type),
//             idx_memory_updated(updated_at), idx_memory_symbol_name(symbol_name)
//   memory_fts  fts5(id UNINDEXED, content, symbol_name, symbol_type, file_path,
//                    semantic_intent; content='memory_units', content_rowid='rowid')
//     kept in step by the triggers memory_units_ai / _ad / _au
//   loop_events(id, project_id, pattern, count, first_seen, last_seen, terminated)
//
// Invariants:
// - `memory_fts` mirrors `memory_units` at every commit: the triggers update it
//   row by row, so no per-file 'rebuild' is needed. A bulk index may call
//   rebuild_fts() once at its end.
// - A file's units are replaced as a whole: the delete and all inserts of one
//   index_file() are one transaction (a savepoint inside a caller's batch),
//   so readers never see a file with part of its units, and a failure leaves the
//   previous units in place.
// - Units are keyed by the path text exactly as index_file() stored it
//   (file_path_text()); file and symbol units never have a NULL file_path,
//   commit units always do.
// - Every text a unit stores is masked (store/sanitize.h) when its unit is
//   prepared, the one way units are made: prepare_source_units for a file's
//   units (whichever writer stores them: index_file, a batch, a new index) and
//   prepare_commit_unit for a commit's. Each text is masked whole, never in
//   pieces: a commit's content (id, author and summary) as one text.
// - The stored text of a file is redacted first and then cut to its first
//   8192 characters, so no secret survives by straddling the cut. Redaction
//   reads the file's first kLargeFileWindowBytes (256 KiB, eight times the most
//   the cut keeps), so a file's size does not set the cost of its unit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_stamp.h"
#include "store/database.h"
#include "store/source_file.h"
#include "store/symbol.h"

namespace tavrin::store {

// One row of `memory_units`.
struct MemoryUnit {
  std::string id;
  std::string project_id;  // always "" in this system
  std::string unit_type;   // "file", a symbol kind name, or "git_commit"
  std::optional<std::string> file_path;
  std::optional<std::string> symbol_name;
  std::optional<std::string> symbol_type;
  std::optional<std::string> language;
  std::optional<std::string> content;
  std::optional<std::string> semantic_intent;
  std::optional<std::string> sha256;
  std::string created_at;
  std::string updated_at;

  bool operator==(const MemoryUnit&) const = default;
};

// The number of characters of a file's (redacted) text kept in its file unit.
inline constexpr size_t kFileUnitMaxChars = 8192;

// <root>/.tavrin/index.sqlite
std::filesystem::path local_index_path(const std::filesystem::path& root);

// The text under which a path's units are stored: the path as text, invalid
// UTF-8 replaced by U+FFFD. Use it to look a file's units up.
std::string file_path_text(const std::filesystem::path& path);

// A pool on the index file, created when missing (its folder must exist) unless
// `mode` says otherwise; no schema is applied. Busy timeout 1.5 s. Fails with
// "Cannot open local DB: {}" (the path) over the database error, or over the
// refusal of a link on the way that leads out of the project (the folder above
// `.tavrin`).
Result<DatabasePool> open_local_index(const std::filesystem::path& db_path,
                                      OpenMode mode = OpenMode::ReadWriteCreate);

// Opens <root>/.tavrin/index.sqlite (with `mode`), rebuilds a database of the old
// layout (a `memory_units` column named "path": its units and `memory_fts` are
// dropped, `loop_events` stays), applies the schema and gives the pool. Fails with
// the error of open_local_index or "Failed to apply local schema" over the cause.
Result<DatabasePool> apply_local_schema(const std::filesystem::path& root,
                                        OpenMode mode = OpenMode::ReadWriteCreate);
// apply_local_schema for a holder that keeps the pool for its whole run and asks it
// DatabasePool::file_change (the watch daemon): its connections are never renewed,
// so that what its own connection wrote stays its own for the whole run.
Result<DatabasePool> hold_local_index(const std::filesystem::path& root);
// The same two steps (old layout, schema) on a connection the caller holds.
Result<void> apply_local_schema(Connection& conn);

// The local index of one project kept open by a long-running server, so that a
// call pays neither for opening the file nor for a cold page cache, with the
// same answers as opening it afresh for every call:
// - nothing at the index path: no connection, and nothing is opened or created;
// - one pool per index file: when the file at the path is replaced (another
//   inode, as a file renamed into place leaves it) the pool is dropped and
//   the new file opened (DatabasePool::file_change); a file written in place, by
//   a commit or copied over, is read anew by every connection at its next read;
// - with SchemaUse::Apply the schema (apply_local_schema) is applied when the
//   pool is opened and again whenever the file's schema cookie has changed since,
//   so a table dropped behind the server's back is made again as before. The
//   cookie is read only when another hand has written the file since the
//   connection last looked (SQLite's data_version), and data_version only when the
//   file (or its write-ahead log) no longer stands as it stood when the schema was
//   last found in place (common/file_stamp.h): a call on a file nobody wrote costs
//   a look at the file and no read of it, its statements kept compiled by the
//   connection.
// Thread-safe; the pool is shared by every caller.
class SharedLocalIndex {
 public:
  enum class SchemaUse { Apply, AsFound };
  // At most `max_connections` connections at once: as many as the callers that may
  // read at the same time, so that no caller waits for another's connection.
  explicit SharedLocalIndex(std::filesystem::path root, size_t max_connections = 10);

  // None when nothing exists at the index path. Fails with the errors of
  // apply_local_schema ("Cannot open local DB: {}", "Failed to apply local schema").
  Result<std::optional<PooledConnection>> acquire(SchemaUse use);

 private:
  // A connection's data_version when it last found the schema in place.
  struct Looked {
    sqlite3* db = nullptr;  // with when it was opened: a handle's address may come again
    std::chrono::steady_clock::time_point opened_at;
    int64_t data_version = 0;
  };
  struct OpenIndex {
    DatabasePool pool;  // replaced when its file is (DatabasePool::file_replaced)
    std::optional<int64_t> schema_version;   // the cookie after the schema was last applied
    std::vector<Looked> looked;  // at most one per connection the pool may open
    // The file and its log as they stood, settled, before a look found the schema in place.
    std::optional<PathStamps> unwritten_since;
  };
  std::optional<PathStamps> stamp_file_and_log() const;
  Result<void> ensure_schema(const DatabasePool& pool, Connection& conn);
  // The schema check itself (data_version, the cookie, applying it when needed).
  Result<void> look_for_schema(const DatabasePool& pool, Connection& conn);

  std::filesystem::path path_;
  size_t max_connections_;
  std::mutex mu_;
  std::optional<OpenIndex> open_;
};

// Replaces every unit stored under the file's path with one file unit and one
// unit per symbol, in one transaction; on error nothing of the file changes and
// the database error is returned. A file that cannot be read or is not UTF-8 is
// indexed with empty content. `hash` is the file's SHA-256 (hash_file).
Result<void> index_file(const DatabasePool& pool, const std::filesystem::path& path,
                        std::string_view hash, const std::vector<Symbol>& symbols);
// The same on a connection the caller holds. Inside the caller's transaction it
// runs as a savepoint: a failure undoes this file only, and the caller's batch
// goes on (its commit makes the file's units visible).
Result<void> index_file(Connection& conn, const std::filesystem::path& path,
                        std::string_view hash, const std::vector<Symbol>& symbols);

// Bulk loading. An FTS5 table written by row triggers flushes its pending terms
// at every statement of a multi-statement transaction, which makes loading
// thousands of units row by row very slow. A batch instead suspends the insert
// and delete triggers inside the caller's transaction and brings `memory_fts`
// up to date for the batch's files in two statements:
//   begin_fts_batch(conn, paths)   drops the files' FTS rows and the two triggers
//   index_file(conn, ...) x N      (only for files among `paths`)
//   finish_fts_batch(conn)         adds the files' FTS rows, restores the triggers
// Both calls must run inside the same open transaction, so every commit sees the
// triggers in place and the full-text table in step with the units.
Result<void> begin_fts_batch(Connection& conn, const std::vector<std::string>& path_texts);
Result<void> finish_fts_batch(Connection& conn);

// A file's units ready to store: ids made, texts redacted and cut. Preparing is
// pure work that may run on any thread; storing is the writer's part.
struct PreparedSymbol {
  std::string id, kind, name, language, signature, doc;
};
struct PreparedFile {
  std::string path_text, language, content, hash, file_unit_id;
  std::vector<PreparedSymbol> symbols;
};
// `source` is the file as read_source_file gave it, none when it could not be
// read (empty content, as for text that is not UTF-8).
PreparedFile prepare_source_units(const std::filesystem::path& path,
                                  const std::optional<SourceBytes>& source, std::string_view hash,
                                  const std::vector<Symbol>& symbols);
// The same from the file's bytes when the caller already read them whole;
// otherwise the file is read here (unreadable or not UTF-8: empty content).
PreparedFile prepare_file_units(const std::filesystem::path& path,
                                std::optional<std::string_view> bytes, std::string_view hash,
                                const std::vector<Symbol>& symbols);
// Replaces the file's units with the prepared ones, as index_file does.
Result<void> store_prepared_file(Connection& conn, const PreparedFile& file);

// A commit's unit ready to store, its texts masked: `summary` (the unit's
// symbol_name) and `content`, "commit <id>\nAuthor: <author>\n\n<summary>".
struct PreparedCommit {
  std::string commit_id, summary, content;
};
// From the commit as git gives it (the author's name and the summary line as
// written).
PreparedCommit prepare_commit_unit(std::string_view commit_id, std::string_view author,
                                   std::string_view summary);
// Stores the commit's unit ("git_commit", language "git", the commit id in sha256).
Result<void> store_commit_unit(const DatabasePool& pool, const PreparedCommit& commit);

// The path texts of the files the index holds units for (commit units have none).
Result<std::vector<std::string>> stored_file_paths(Connection& conn);
// The stored path texts equal to the path's, or below it as a folder.
Result<std::vector<std::string>> stored_paths_at_or_below(Connection& conn,
                                                          const std::filesystem::path& path);
// Whether the index holds units stored under the path's text or below it as a folder.
Result<bool> holds_units_at_or_below(Connection& conn, const std::filesystem::path& path);
// Removes every unit (file and symbols) stored under each of the path texts, in
// one transaction (a savepoint inside the caller's); commit units are never
// touched. Keeps the full-text table in step as a batch does.
Result<void> remove_file_units(Connection& conn, const std::vector<std::string>& path_texts);

// Runs the schema text on the connection, in the caller's transaction if any:
// creates whatever of it is missing.
Result<void> exec_local_schema(Connection& conn);

// FTS5's 'rebuild' of `memory_fts` from `memory_units`; for the end of a bulk
// index, never per file.
Result<void> rebuild_fts(const DatabasePool& pool);
Result<void> rebuild_fts(Connection& conn);

// The `sha256` stored for a file (its file unit's), or none when the file has no units.
Result<std::optional<std::string>> stored_file_hash(const DatabasePool& pool,
                                                    const std::filesystem::path& path);

// A unit from a row that names the columns of `memory_units` (any subset, by name).
MemoryUnit memory_unit_from_row(const Row& row);

}  // namespace tavrin::store
