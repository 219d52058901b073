#include "store/index_swap.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include "common/fs.h"
#include "common/log.h"
#include "store/busy_retry.h"
#include "store/echo.h"
#include "store/local_index.h"
#include "store/selection.h"
#include "store/sqlite_backup.h"

namespace tavrin::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tavrin::search";

// Inserts the row's values, in order, as the statement's parameters.
Result<void> insert_row(Statement& insert, const Row& row) {
  insert.reset();
  for (int i = 0; i < row.size(); ++i) {
    std::visit(
        [&](const auto& value) {
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::monostate>)
            insert.bind_at(i + 1, nullptr);
          else
            insert.bind_at(i + 1, value);
        },
        row.value(i));
  }
  TRY_VOID(insert.run());
  return {};
}

// Every row `select` gives, through `insert` (the same columns, in the same order).
Result<size_t> copy_rows(Statement& select, Statement& insert) {
  size_t rows = 0;
  while (TRY(select.step())) {
    TRY_VOID(insert_row(insert, select.row()));
    ++rows;
  }
  select.reset();
  return rows;
}

// True when neither the index nor a side file SQLite would pair with it (a journal
// or log left at its name) stands at `index`.
bool nothing_at_index_path(const fs::path& index) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(index, ec))) return false;
  for (std::string_view suffix : kSqliteSideFiles)
    if (fs::exists(fs::symlink_status(sqlite_side_file(index, suffix), ec))) return false;
  return true;
}

// Copies what stays of the index in use (`index`, under its write lock) into the
// new one (`fresh`, in its open transaction), whose own units end at rowid
// `last_built`; what an earlier copy put there goes first. Gives the number of files
// left behind.
Result<size_t> carry_over(Connection& index, Connection& fresh, const BuiltIndex& built,
                          const fs::path& root, int64_t last_built) {
  // The delete trigger takes the full-text rows of the units with them.
  TRY_VOID(fresh.execute("DELETE FROM memory_units WHERE rowid > ?1", last_built));
  TRY_VOID(fresh.exec("DELETE FROM loop_events"));
  // The copied units' full-text rows are made in one statement at the end, not one
  // per row by the insert trigger.
  TRY_VOID(fresh.exec("DROP TRIGGER memory_units_ai"));
  auto insert_unit = TRY(fresh.prepare(
      "INSERT INTO memory_units (id, project_id, unit_type, file_path, symbol_name, symbol_type, "
      "language, content, semantic_intent, sha256, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));

  auto of_no_file = TRY(index.prepare(
      "SELECT id, project_id, unit_type, file_path, symbol_name, symbol_type, language, content, "
      "semantic_intent, sha256, created_at, updated_at FROM memory_units WHERE file_path IS NULL"));
  const size_t commits = TRY(copy_rows(of_no_file, insert_unit));

  auto of_file = TRY(index.prepare(
      "SELECT id, project_id, unit_type, file_path, symbol_name, symbol_type, language, content, "
      "semantic_intent, sha256, created_at, updated_at FROM memory_units WHERE file_path = ?1"));
  std::optional<IgnoreMatcher> ignore;  // read only when a file is to be judged
  size_t kept = 0, left = 0;
  for (const std::string& text : TRY(stored_file_paths(index))) {
    if (built.stored_paths.count(text)) continue;
    if (!ignore) ignore.emplace(root);
    if (!belongs_in_index(fs::path(text), root, *ignore)) {
      ++left;
      continue;
    }
    of_file.bind(text);
    TRY_VOID(copy_rows(of_file, insert_unit));
    ++kept;
  }
  TRY_VOID(fresh.execute(
      "INSERT INTO memory_fts(rowid, id, content, symbol_name, symbol_type, file_path, "
      "semantic_intent) SELECT rowid, id, content, symbol_name, symbol_type, file_path, "
      "semantic_intent FROM memory_units WHERE rowid > ?1",
      last_built));
  TRY_VOID(exec_local_schema(fresh));  // the insert trigger again

  auto loop_events = TRY(index.prepare(
      "SELECT id, project_id, pattern, count, first_seen, last_seen, terminated FROM loop_events"));
  auto insert_loop_event = TRY(fresh.prepare(
      "INSERT INTO loop_events (id, project_id, pattern, count, first_seen, last_seen, terminated) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  const size_t loops = TRY(copy_rows(loop_events, insert_loop_event));
  log::debug(kLogTarget,
             "Kept of the index in use: {} unit(s) of no file, {} loop event(s), {} file(s) "
             "the new index does not hold; {} file(s) no longer in the project left behind",
             commits, loops, kept, left);
  return left;
}

// The new index takes the page size of the index in use: a file in write-ahead-log
// mode takes no other, and every file keeps its own layout. Made before the index's
// lock is taken; it costs a VACUUM of the new file only where they differ (a size
// set by hand). PRAGMA takes no parameters: one statement per size SQLite allows.
Result<void> take_page_size(Connection& index, Connection& fresh) {
  struct PageSize {
    int64_t bytes;
    Sql pragma;
  };
  static constexpr PageSize kPageSizes[] = {
      {512, "PRAGMA page_size = 512"},     {1024, "PRAGMA page_size = 1024"},
      {2048, "PRAGMA page_size = 2048"},   {4096, "PRAGMA page_size = 4096"},
      {8192, "PRAGMA page_size = 8192"},   {16384, "PRAGMA page_size = 16384"},
      {32768, "PRAGMA page_size = 32768"}, {65536, "PRAGMA page_size = 65536"}};
  const int64_t wanted = TRY(index.query_one("PRAGMA page_size")).int64(0);
  if (TRY(fresh.query_one("PRAGMA page_size")).int64(0) == wanted) return {};
  for (const PageSize& size : kPageSizes) {
    if (size.bytes != wanted) continue;
    TRY_VOID(fresh.exec(size.pragma));
    return fresh.exec("VACUUM");
  }
  return fail(fmt::format("The index has a page size SQLite does not make: {}", wanted));
}

// Brings the built index into the file `current` holds (see index_swap.h); none
// when that file is no longer the one at the path.
Result<std::optional<size_t>> bring_in(const BuiltIndex& built, const fs::path& root,
                                       const DatabasePool& current) {
  // One of the pool's connections, so that damage met while what stays is read
  // marks the pool (DatabasePool::damage_seen).
  auto index = TRY(current.acquire());
  if (current.file_replaced()) return std::optional<size_t>();
  DatabaseOptions options;
  options.mode = OpenMode::ReadWrite;
  options.busy_timeout = kBusyTimeoutShort;
  auto fresh = TRY(Connection::open(built.file(), options));
  // No other connection ever opens the new file, and a failure throws it away:
  // only a step's rollback needs a journal, kept in memory.
  TRY_VOID(fresh.exec("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;"));
  TRY_VOID(take_page_size(*index, fresh));
  // The copy is held in the page cache up to its size, so that pages are written
  // (and the journal synced before them) once, at the commit, rather than at every
  // spill of a smaller cache.
  TRY_VOID(index->exec("PRAGMA cache_size = -65536"));
  const int64_t last_built =
      TRY(fresh.query_one("SELECT COALESCE(MAX(rowid), 0) FROM memory_units")).int64(0);
  for (;;) {
    size_t left = 0;
    uint32_t seen = 0;
    {
      // Under the index's write lock (readers go on): no writer is midway, so what is
      // read is the last commit, and a writer that waits for the lock comes in after
      // the copy, unless in the moment between this lock and the copy's, when it is
      // seen (backup_into) and what stays read again.
      auto read = TRY(Transaction::begin(*index));
      auto tx = TRY(Transaction::begin(fresh));
      left = TRY(carry_over(*index, fresh, built, root, last_built));
      TRY_VOID(tx.commit());
      TRY_VOID(read.commit());
      // Read after the lock's own commit (which counts as a change) and before the
      // connection takes another lock, the first moment another hand's commit shows.
      seen = index->content_version();
    }
    const auto started = std::chrono::steady_clock::now();
    if (TRY(backup_into(*index, fresh, seen)) == BackupInto::Done) {
      const auto held = std::chrono::steady_clock::now() - started;
      log::debug(kLogTarget, "The new index was copied into the index in use in {} ms, under its lock",
                 std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
      return std::optional<size_t>(left);
    }
    log::debug(kLogTarget, "The index in use was written while what it keeps was read; read again");
  }
}

}  // namespace

Result<DatabasePool> open_index_to_replace(const fs::path& root, OpenMode mode) {
  const fs::path index = local_index_path(root);
  auto pool = TRY(apply_local_schema(root, mode));
  // SQLite opens a file it may not write read-only, silently. The lock is not taken
  // here: a writer holding it now (a running `watch`) is waited for at the end.
  if (pool.opened_read_only()) {
    const int why = ::faccessat(AT_FDCWD, index.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
    Error cause = why != 0 ? Error::from_errno(why) : Error("the file was opened read-only");
    return fail(std::move(cause).context(error_showing("Cannot write the local index {}", index)));
  }
  return pool;
}

Result<size_t> put_index_in_place(const BuiltIndex& built, const fs::path& root,
                                  std::optional<DatabasePool>& current) {
  const fs::path index = local_index_path(root);
  for (;;) {
    if (current && current->file_replaced()) current.reset();
    if (!current) {
      if (nothing_at_index_path(index)) {
        // Whole on disk before it has a name anyone opens.
        TRY_VOID(fsync_path(built.file()));
        if (TRY(rename_no_replace(built.file(), index))) {
          (void)fsync_path(index.parent_path());
          return size_t{0};
        }
        log::debug(kLogTarget, "An index appeared during the build; what it holds is kept");
      }
      // SQLite takes the path as it finds it: an index that appeared meanwhile, or a
      // journal or log left at its name, which it plays back or removes as its own.
      current = TRY(retry_while_busy(
          [&] { return open_index_to_replace(root, OpenMode::ReadWriteCreate); }));
    }
    auto brought = TRY(retry_while_busy([&] { return bring_in(built, root, *current); }));
    current.reset();
    if (brought) return *brought;
  }
}

}  // namespace tavrin::store
