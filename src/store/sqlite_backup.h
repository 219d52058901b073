// Consistent copies of live SQLite databases, through SQLite's online backup.
//
// A database that other processes may be writing (the local index during a
// power-up or under a watcher) cannot be copied byte by byte: the copy can catch
// a transaction half written. backup_database copies it out, reading one committed
// state of the source under a read lock; the copy needs no journal beside it.
//
// Nor can a database that other processes may have open be replaced by another
// file: their connections keep the old one, and SQLite finds journals and logs by
// name, so a connection on one file would meet the other's. backup_into copies a
// database into one in use instead: one transaction on the same file, journaled or
// logged as any other write to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "store/database.h"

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

// What backup_into did.
enum class BackupInto {
  Done,           // `target` holds what `source` holds, committed
  TargetChanged,  // nothing written: another hand committed to `target` since `seen`
};

// Overwrites the database open on `target` ("main") with the one open on `source`,
// in one write transaction of `target`: every other connection to the file sees an
// ordinary commit, and a kill at any moment leaves a journal SQLite plays back (or
// a log it ignores). A file in write-ahead-log mode stays so; its page size must
// be the source's. First the write lock is taken (waiting `target`'s busy timeout,
// and for its readers to finish where the file has a rollback journal); then, when
// `target`'s content_version() differs from `seen` (read once the transaction in
// which the caller read what its copy depends on had ended), the lock is let go
// with nothing written. `source` may have no transaction open, and
// holds at least a schema (a database of no pages is copied before any look).
// Fails with SQLite's message ("database is locked" when the lock was not had in
// time; a full disk named as such); a failure leaves `target` as it was.
Result<BackupInto> backup_into(Connection& target, Connection& source, uint32_t seen);

}  // namespace tavrin::store
