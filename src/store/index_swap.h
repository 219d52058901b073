// A new local index, finished aside (store/bulk_indexer.h: BuiltIndex), put at
// the project's index path.
//
// With nothing at the path (neither the index nor a journal or log left at its
// name), the file is synced and renamed there, never over an index that appeared
// meanwhile: no process can have a file open that has no name yet.
//
// Otherwise the index at the path may be open anywhere (the watch daemon, the
// agents' servers, `search -i`, a viewer, a `sqlite3` shell), so it is never
// renamed over: SQLite finds a database's journal and log by name, and a
// connection left on a replaced file would meet the new file's. The new index is
// brought into the file in use through SQLite instead (store/sqlite_backup.h:
// backup_into), as one more commit on it:
//   1. under the index's write lock (readers go on reading it), what the new
//      index must keep of it is copied in: every unit stored under no file's path
//      (the commits the watch daemon recorded), every loop event, and the units of
//      each file the new index does not hold that still belongs in the index
//      (store::belongs_in_index: a file the daemon indexed during the build, one
//      the build could not read). The units of a file that no longer belongs
//      (gone, ignored, stored under another root) are left behind;
//   2. the lock is let go and taken at once by the copy (SQLite's backup takes its
//      own), and every page of the new index copied in and committed, journaled
//      (or logged, for a file in write-ahead-log mode) as any write to it; readers
//      wait for the copy where the file has a rollback journal. Another hand's
//      commit in the moment between the two locks is seen once the copy's is held
//      (the file's data version): then nothing is written, and step 1 is done
//      again.
// A writer that waited for the lock meanwhile writes into the new content; every
// reader sees an ordinary commit. A failure at any step, or a kill, leaves the
// index as it was (SQLite rolls back a copy cut short); the new file is thrown
// away with its BuiltIndex.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"
#include "store/bulk_indexer.h"
#include "store/database.h"

namespace tavrin::store {

// The project's index, to be replaced: opened (created only with
// OpenMode::ReadWriteCreate) and its schema applied (apply_local_schema: an index
// of the old layout is rebuilt). One this process cannot write (SQLite opened it
// read-only: its mode, a read-only mount) fails now, before a build, with "Cannot
// write the local index {path}" over the operating system's reason.
Result<DatabasePool> open_index_to_replace(const std::filesystem::path& root,
                                           OpenMode mode = OpenMode::ReadWrite);

// Puts the built index in place (see above). `current` is a pool on the index at
// the path, from open_index_to_replace, or none: then the index at the path, if
// any, is opened here; a pool whose file is no longer the one at the path is
// opened again. A locked index is waited for (retry_while_busy). Gives the number
// of files left behind. On success `current` is reset; on failure it holds the
// pool that met the failure (DatabasePool::damage_seen tells a damaged index).
// Fails with the error of the step that failed.
Result<size_t> put_index_in_place(const BuiltIndex& built, const std::filesystem::path& root,
                                  std::optional<DatabasePool>& current);

}  // namespace tavrin::store
