// Maintenance of SQLite files: compaction and statistics refresh.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tavrin::store {

// Runs VACUUM and then ANALYZE on the database file. A file whose metadata
// cannot be read (above all a missing one) is left alone: nothing is opened or
// created. Connections wait at most 1.5 s on a lock held elsewhere. Errors are
// the database layer's, without added context.
Result<void> optimize_database(const std::filesystem::path& db_path);

}  // namespace tavrin::store
