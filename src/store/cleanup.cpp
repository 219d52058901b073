/*
 * Opens an existing database read-write with a short busy timeout, compacts it, then refreshes its
 * statistics.
 */
#include "store/cleanup.h"

#include "store/database.h"

namespace tavrin::store {

Result<void> optimize_database(const std::filesystem::path& db_path) {
  std::error_code ec;
  (void)std::filesystem::status(db_path, ec);
  // The status error itself is dropped, and the run ends without opening anything.
  if (ec) return {};

  DatabaseOptions options;
  options.mode = OpenMode::ReadWrite;
  options.busy_timeout = kBusyTimeoutShort;
  auto pool = TRY(DatabasePool::open(db_path, options));
  TRY_VOID(pool.exec("VACUUM;"));
  TRY_VOID(pool.exec("ANALYZE;"));
  return {};
}

}  // namespace tavrin::store
