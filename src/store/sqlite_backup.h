// Consistent copies of live SQLite databases.
//
// A database that other processes may be writing (the local index during a
// power-up or under a watcher) cannot be copied byte by byte: the copy can catch
// a transaction half written. backup_database copies it through SQLite's online
// backup, which reads one committed state of the source under a read lock; the
// copy needs no journal beside it.
#pragma once

#include <chrono>
#include <filesystem>

#include "common/error.h"

namespace tavrin::store {

// True when the file is there and begins with SQLite's 16-byte header
// "SQLite format 3\0"; false for anything else, an unreadable file included.
bool is_sqlite_database(const std::filesystem::path& path);

// True for a rollback journal or write-ahead log file ("<db>-journal", "<db>-wal",
// "<db>-shm") whose database lies beside it.
bool is_database_side_file(const std::filesystem::path& path);

// Copies the database at `source` into a new file at `target` (which must not
// exist) through SQLite's online backup. Waits up to `busy_wait` for a writer to
// let go of the source. Fails with "Backup of database {source} failed" over
// SQLite's message ("database is locked" when the wait ran out); a failed copy
// leaves no file at `target`.
Result<void> backup_database(const std::filesystem::path& source,
                             const std::filesystem::path& target,
                             std::chrono::milliseconds busy_wait = std::chrono::seconds(10));

}  // namespace tavrin::store
