// A new local index, finished aside (store/bulk_indexer.h: BuiltIndex), put at
// the project's index path.
//
// With nothing at the path, the file is synced and renamed there, never over an
// index that appeared meanwhile.
//
// Over an index (one in use: a second power-up, or one another process made
// during the build), under that index's write lock:
//   1. what the new index must keep of it is copied in: every unit stored under
//      no file's path (the commits the watch daemon recorded), every loop event,
//      and the units of each file the new index does not hold that still belongs
//      in the index (store::belongs_in_index: a file the daemon indexed during the
//      build, one the build could not read). The units of a file that no longer
//      belongs (gone, ignored, stored under another root) are left behind;
//   2. the new file takes the old one's mode and owner, is synced, and is renamed
//      over it; then the folder is synced.
// The lock is taken before anything is read and held until the rename, so no
// other writer comes in between: what it wrote before is copied, and a write it
// tries after fails on the file it holds (SQLite refuses to write a file renamed
// over: "attempt to write a readonly database"), so it opens the file now at the
// path (the watch daemon then compares the tree with the new index; the servers
// reopen it). The old file is never written: a failure at any step leaves it as it
// was, and the new file is thrown away with its BuiltIndex.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"
#include "store/bulk_indexer.h"
#include "store/database.h"

namespace tavrin::store {

// The project's index, to be replaced: opened (never created) and its schema
// applied (apply_local_schema: an index of the old layout is rebuilt). One this
// process cannot write (SQLite opened it read-only: its mode, a read-only mount)
// fails now, before a build, with "Cannot write the local index {path}" over the
// operating system's reason.
Result<DatabasePool> open_index_to_replace(const std::filesystem::path& root);

// Puts the built index in place (see above). `current` is a pool on the index at
// the path, from open_index_to_replace, or none: then the index at the path, if
// any, is opened here; a pool whose file is no longer the one at the path is
// opened again. A locked index is waited for (retry_while_busy). Gives the number
// of files left behind. On success `current` is reset (its file is gone); on
// failure it holds the pool that met the failure (DatabasePool::damage_seen tells
// a damaged index). Fails with the error of the step that failed.
Result<size_t> put_index_in_place(const BuiltIndex& built, const std::filesystem::path& root,
                                  std::optional<DatabasePool>& current);

}  // namespace tavrin::store
