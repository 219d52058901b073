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
    int rc = sqlite3_backup_step(backup, -1);
    int finished = sqlite3_backup_finish(backup);
    if ((rc & 0xff) == SQLITE_FULL) return fail(full_disk_error(Error(sqlite3_errstr(rc)), target));
    if (rc != SQLITE_DONE) return fail(sqlite3_errstr(rc));
    if (finished != SQLITE_OK) return fail(sqlite3_errmsg(to.handle()));
    return {};
  };
  auto done = copy();
  if (!done) {
    ::unlink(target.c_str());
    return fail(std::move(done).error().context(failed));
  }
  return {};
}

}  // namespace tavrin::store
