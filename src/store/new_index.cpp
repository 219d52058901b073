#include "store/new_index.h"

#include <utility>

#include "common/log.h"
#include "common/time.h"

namespace tavrin::store {

namespace {

constexpr std::string_view kLogTarget = "tavrin::search";

// The load commits every this many units: each commit writes the pages it made
// while the workers still parse, so that what is left to write at the end is
// small. (No one sees the file before it is finished, so a commit shows nothing.)
constexpr int64_t kUnitsPerCommit = 4096;

// Both files are private until the finished one is put in place. The page
// caches (16 MiB each) hold what the appends and index merges touch again; pages
// beyond them are written out, so the files' sizes do not set the memory.
Result<void> relax_durability(Connection& conn) {
  return conn.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                   "PRAGMA locking_mode = EXCLUSIVE; PRAGMA cache_size = -16384;");
}

}  // namespace

// ------------------------------------------------------------------ NewIndexLoader

NewIndexLoader::NewIndexLoader(Connection& conn, Statement file_insert, Statement symbol_insert)
    : conn_(&conn), file_insert_(std::move(file_insert)), symbol_insert_(std::move(symbol_insert)) {}

NewIndexLoader::NewIndexLoader(NewIndexLoader&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      file_insert_(std::move(other.file_insert_)),
      symbol_insert_(std::move(other.symbol_insert_)),
      next_rowid_(other.next_rowid_),
      committed_rowid_(other.committed_rowid_),
      open_(std::exchange(other.open_, false)) {}

NewIndexLoader::~NewIndexLoader() {
  if (open_ && conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<NewIndexLoader> NewIndexLoader::begin(Connection& conn) {
  TRY_VOID(relax_durability(conn));
  TRY_VOID(exec_local_schema(conn));
  // The triggers are made at the end, from the schema text (so the file ends with
  // the same entries as the schema applied): the full-text rows are the other
  // thread's. The indexes are kept up as the rows come: a file's units come
  // together, in rowid order, with one path and the time rising, so most of their
  // keys go beside the last one, in pages the cache holds. Made after the load
  // instead, each index would read the whole table again while nothing else runs.
  TRY_VOID(conn.exec("DROP TRIGGER memory_units_ai; DROP TRIGGER memory_units_ad; "
                     "DROP TRIGGER memory_units_au;"));
  TRY_VOID(conn.exec("BEGIN"));
  auto file_insert = TRY(conn.prepare(
      "INSERT INTO memory_units (rowid, id, unit_type, file_path, language, content, sha256, "
      "created_at, updated_at) VALUES (?1, ?2, 'file', ?3, ?4, ?5, ?6, ?7, ?7)"));
  auto symbol_insert = TRY(conn.prepare(
      "INSERT INTO memory_units (rowid, id, unit_type, file_path, symbol_name, symbol_type, "
      "language, content, semantic_intent, sha256, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?3, ?6, ?7, ?8, ?9, ?10, ?10)"));
  return NewIndexLoader(conn, std::move(file_insert), std::move(symbol_insert));
}

Result<int64_t> NewIndexLoader::add(const PreparedFile& file) {
  const std::string now = format_rfc3339(now_utc(), UtcSuffix::PlusZero);
  const int64_t first = next_rowid_;
  // The file's texts outlive each run: bound without copies.
  const BorrowedText path{file.path_text}, hash{file.hash}, at{now};
  TRY_VOID(file_insert_
               .bind(next_rowid_, BorrowedText{file.file_unit_id}, path,
                     BorrowedText{file.language}, BorrowedText{file.content}, hash, at)
               .run());
  ++next_rowid_;
  for (const PreparedSymbol& symbol : file.symbols) {
    TRY_VOID(symbol_insert_
                 .bind(next_rowid_, BorrowedText{symbol.id}, BorrowedText{symbol.kind}, path,
                       BorrowedText{symbol.name}, BorrowedText{symbol.language},
                       BorrowedText{symbol.signature}, BorrowedText{symbol.doc}, hash, at)
                 .run());
    ++next_rowid_;
  }
  log::debug(kLogTarget, "Upserted {} symbols for {}", file.symbols.size(), file.path_text);
  if (next_rowid_ - committed_rowid_ >= kUnitsPerCommit) {
    TRY_VOID(conn_->exec("COMMIT"));
    TRY_VOID(conn_->exec("BEGIN"));
    committed_rowid_ = next_rowid_;
  }
  return first;
}

Result<void> NewIndexLoader::finish_units() {
  TRY_VOID(conn_->exec("COMMIT"));
  open_ = false;
  // The triggers the load went without, from the schema text.
  auto made = [&]() -> Result<void> {
    TRY_VOID(conn_->exec("BEGIN"));
    TRY_VOID(exec_local_schema(*conn_));
    return conn_->exec("COMMIT");
  }();
  if (!made && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  return made;
}

Result<void> NewIndexLoader::take_full_text(const std::filesystem::path& full_text_db) {
  // Attaching is refused inside a transaction; the file name is bound, never spliced.
  TRY_VOID(conn_->execute("ATTACH DATABASE ?1 AS full_text", file_path_text(full_text_db)));
  auto adopted = [&]() -> Result<void> {
    TRY_VOID(conn_->exec("BEGIN"));
    TRY_VOID(conn_->exec(
        "DELETE FROM main.memory_fts_data; "
        "INSERT INTO main.memory_fts_data SELECT * FROM full_text.memory_fts_data; "
        "DELETE FROM main.memory_fts_idx; "
        "INSERT INTO main.memory_fts_idx SELECT * FROM full_text.memory_fts_idx; "
        "DELETE FROM main.memory_fts_docsize; "
        "INSERT INTO main.memory_fts_docsize SELECT * FROM full_text.memory_fts_docsize; "
        "DELETE FROM main.memory_fts_config; "
        "INSERT INTO main.memory_fts_config SELECT * FROM full_text.memory_fts_config;"));
    return conn_->exec("COMMIT");
  }();
  if (!adopted && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  (void)conn_->exec("DETACH DATABASE full_text");
  return adopted;
}

// ------------------------------------------------------------------ FullTextBuilder

FullTextBuilder::FullTextBuilder(Connection& conn, Statement insert)
    : conn_(&conn), insert_(std::move(insert)) {}

FullTextBuilder::FullTextBuilder(FullTextBuilder&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      insert_(std::move(other.insert_)),
      open_(std::exchange(other.open_, false)) {}

FullTextBuilder::~FullTextBuilder() {
  if (open_ && conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<FullTextBuilder> FullTextBuilder::begin(Connection& conn) {
  TRY_VOID(relax_durability(conn));
  // The same full-text table as the index file's, from the same schema text.
  TRY_VOID(exec_local_schema(conn));
  TRY_VOID(conn.exec("BEGIN"));
  // The id column is stored nowhere in the full-text index (UNINDEXED, external content).
  auto insert = TRY(conn.prepare(
      "INSERT INTO memory_fts(rowid, id, content, symbol_name, symbol_type, file_path, "
      "semantic_intent) VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6)"));
  return FullTextBuilder(conn, std::move(insert));
}

Result<void> FullTextBuilder::add(int64_t first_rowid, const PreparedFile& file) {
  int64_t rowid = first_rowid;
  const BorrowedText path{file.path_text};
  TRY_VOID(insert_.bind(rowid, BorrowedText{file.content}, nullptr, nullptr, path, nullptr).run());
  for (const PreparedSymbol& symbol : file.symbols) {
    ++rowid;
    TRY_VOID(insert_.bind(rowid, BorrowedText{symbol.signature}, BorrowedText{symbol.name},
                          BorrowedText{symbol.kind}, path, BorrowedText{symbol.doc})
                 .run());
  }
  return {};
}

Result<void> FullTextBuilder::finish() {
  TRY_VOID(conn_->exec("COMMIT"));
  open_ = false;
  return {};
}

}  // namespace tavrin::store
