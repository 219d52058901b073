#include "store/index_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Copies what stays of the index in use (`old`, under its write lock) into the
// new one (`fresh`, in its open transaction). Gives the number of files left behind.
Result<size_t> carry_over(Connection& old, Connection& fresh, const BuiltIndex& built,
                          const fs::path& root) {
  // The copied units' full-text rows are made in one statement at the end, not one
  // per row by the insert trigger.
  const int64_t last_built =
      TRY(fresh.query_one("SELECT COALESCE(MAX(rowid), 0) FROM memory_units")).int64(0);
  TRY_VOID(fresh.exec("DROP TRIGGER memory_units_ai"));
  auto insert_unit = TRY(fresh.prepare(
      "INSERT INTO memory_units (id, project_id, unit_type, file_path, symbol_name, symbol_type, "
      "language, content, semantic_intent, sha256, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));

  auto of_no_file = TRY(old.prepare(
      "SELECT id, project_id, unit_type, file_path, symbol_name, symbol_type, language, content, "
      "semantic_intent, sha256, created_at, updated_at FROM memory_units WHERE file_path IS NULL"));
  const size_t commits = TRY(copy_rows(of_no_file, insert_unit));

  auto of_file = TRY(old.prepare(
      "SELECT id, project_id, unit_type, file_path, symbol_name, symbol_type, language, content, "
      "semantic_intent, sha256, created_at, updated_at FROM memory_units WHERE file_path = ?1"));
  std::optional<IgnoreMatcher> ignore;  // read only when a file is to be judged
  size_t kept = 0, left = 0;
  for (const std::string& text : TRY(stored_file_paths(old))) {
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

  auto loop_events = TRY(old.prepare(
      "SELECT id, project_id, pattern, count, first_seen, last_seen, terminated FROM loop_events"));
  auto insert_loop_event = TRY(fresh.prepare(
      "INSERT INTO loop_events (id, project_id, pattern, count, first_seen, last_seen, terminated) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  const size_t loops = TRY(copy_rows(loop_events, insert_loop_event));
  log::debug(kLogTarget,
             "Kept of the index replaced: {} unit(s) of no file, {} loop event(s), {} file(s) "
             "the new index does not hold; {} file(s) no longer in the project left behind",
             commits, loops, kept, left);
  return left;
}

// The new file stands in for the old one: the same permission bits and, where this
// process may give it, the same owner (a run as root leaves the user's index the
// user's).
void take_attributes(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return;
  (void)::chmod(to.c_str(), st.st_mode & 07777);
  if (::chown(to.c_str(), st.st_uid, st.st_gid) != 0)
    log::debug(kLogTarget, "The new index keeps its own owner: {}", Error::from_errno(errno).full());
}

// Replaces the index `current` holds (see index_swap.h); none when that file is no
// longer the one at the path, found once its lock was taken.
Result<std::optional<size_t>> replace_index(const BuiltIndex& built, const fs::path& root,
                                            const DatabasePool& current) {
  const fs::path index = local_index_path(root);
  auto old = TRY(current.acquire());
  // Taken before the first read and held until the rename (the guard rolls back a
  // transaction that wrote nothing): no other writer comes in between.
  auto lock = TRY(Transaction::begin(*old));
  const auto locked_at = std::chrono::steady_clock::now();
  if (current.file_replaced()) return std::optional<size_t>();
  size_t left = 0;
  {
    DatabaseOptions options;
    options.mode = OpenMode::ReadWrite;
    options.busy_timeout = kBusyTimeoutShort;
    auto fresh = TRY(Connection::open(built.file(), options));
    // No other connection sees the file until it is renamed, and a failure throws it
    // away: only this step's rollback needs a journal, kept in memory; the whole
    // file is synced below.
    TRY_VOID(fresh.exec("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;"));
    auto tx = TRY(Transaction::begin(fresh));
    left = TRY(carry_over(*old, fresh, built, root));
    TRY_VOID(tx.commit());
  }
  take_attributes(index, built.file());
  TRY_VOID(fsync_path(built.file()));
  std::error_code ec;
  fs::rename(built.file(), index, ec);
  if (ec) return fail(Error::from_error_code(ec).context(
      error_showing("Cannot put the new index in place of {}", index)));
  (void)fsync_path(index.parent_path());
  log::debug(kLogTarget, "The new index took the place of the old one, whose write lock was held {} ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                   locked_at)
                 .count());
  return std::optional<size_t>(left);
}

}  // namespace

Result<DatabasePool> open_index_to_replace(const fs::path& root) {
  const fs::path index = local_index_path(root);
  auto pool = TRY(apply_local_schema(root, OpenMode::ReadWrite));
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
      if (local_index_missing(root)) {
        // Whole on disk before it has a name anyone opens.
        TRY_VOID(fsync_path(built.file()));
        if (TRY(rename_no_replace(built.file(), index))) {
          (void)fsync_path(index.parent_path());
          return size_t{0};
        }
        log::debug(kLogTarget, "An index appeared during the build; what it holds is kept");
      }
      auto opened = retry_while_busy([&] { return open_index_to_replace(root); });
      if (!opened && local_index_missing(root)) continue;  // removed meanwhile
      current = TRY(std::move(opened));
    }
    // The build's pages reach the disk before the lock is taken: the sync under it
    // then writes only what was copied in.
    TRY_VOID(fsync_path(built.file()));
    auto replaced = TRY(retry_while_busy([&] { return replace_index(built, root, *current); }));
    current.reset();  // its file is gone, or no longer the one at the path
    if (replaced) return *replaced;
  }
}

}  // namespace tavrin::store
