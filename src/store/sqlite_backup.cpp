#include "store/sqlite_backup.h"

#include <sqlite3.h>

#include <cstring>
#include <string_view>

#include "common/fs.h"
#include "store/database.h"

namespace tavrin::store {

namespace fs = std::filesystem;

bool is_sqlite_database(const fs::path& path) {
  static constexpr char kHeader[16] = "SQLite format 3";  // with its terminating NUL
  auto head = read_regular_file_prefix(path, sizeof kHeader);
  return head && head->bytes.size() == sizeof kHeader &&
         std::memcmp(head->bytes.data(), kHeader, sizeof kHeader) == 0;
}

bool is_database_side_file(const fs::path& path) {
  const std::string name = path.filename().string();
  for (std::string_view suffix : kSqliteSideFiles) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      fs::path database = path.parent_path() / name.substr(0, name.size() - suffix.size());
      if (is_sqlite_database(database)) return true;
    }
  }
  return false;
}

namespace {

// Ends `backup`, whose last step gave `rc`; a copy that did not reach its end is
// rolled back. Fails with SQLite's words for what went wrong, a full disk named
// with the folder of `to`'s file.
Result<void> finish_backup(sqlite3_backup* backup, int rc, const Connection& to) {
  const int finished = sqlite3_backup_finish(backup);
  if ((rc & 0xff) == SQLITE_FULL) {
    const char* file = sqlite3_db_filename(to.handle(), "main");
    return fail(full_disk_error(Error(sqlite3_errstr(rc)), file ? file : ""));
  }
  if (rc != SQLITE_DONE) return fail(sqlite3_errstr(rc));
  if (finished != SQLITE_OK) return fail(sqlite3_errmsg(to.handle()));
  return {};
}

}  // namespace

Result<void> backup_database(const fs::path& source, const fs::path& target,
                             std::chrono::milliseconds busy_wait) {
  const std::string failed = fmt::format("Backup of database {} failed", source.string());
  auto copy = [&]() -> Result<void> {
    // Read-write, so that a hot journal left by a killed writer is rolled back
    // before the copy is read; nothing else is written to the source.
    Connection from = TRY(Connection::open(
        source, {.mode = OpenMode::ReadWrite, .busy_timeout = busy_wait, .foreign_keys = false}));
    Connection to = TRY(Connection::open(target, {.mode = OpenMode::ReadWriteCreate}));
    sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
    if (!backup) return fail(sqlite3_errmsg(to.handle()));
    // All pages in one step: one read transaction, so one committed state.
    return finish_backup(backup, sqlite3_backup_step(backup, -1), to);
  };
  auto done = copy();
  if (!done) {
    ::unlink(target.c_str());
    return fail(std::move(done).error().context(failed));
  }
  return {};
}

Result<BackupInto> backup_into(Connection& target, Connection& source, uint32_t seen) {
  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  if (!backup) return fail(sqlite3_errmsg(target.handle()));
  // A step of no pages takes the target's write lock and keeps it until the end:
  // from here on no other hand writes the file.
  const int locked = sqlite3_backup_step(backup, 0);
  if (locked != SQLITE_OK) {
    TRY_VOID(finish_backup(backup, locked, target));
    return BackupInto::Done;  // a source of no pages, copied at once
  }
  if (target.content_version() != seen) {
    (void)sqlite3_backup_finish(backup);  // rolls back a transaction that wrote nothing
    return BackupInto::TargetChanged;
  }
  // Every page in one step, under the lock taken above.
  TRY_VOID(finish_backup(backup, sqlite3_backup_step(backup, -1), target));
  return BackupInto::Done;
}

}  // namespace tavrin::store
