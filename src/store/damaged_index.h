// A damaged local index, set aside so that a new one can be built from disk.
//
// A file SQLite finds damaged (find_damage: "database disk image is malformed",
// "file is not a database") answers no query and takes no write, however often it
// is tried; only the tree on disk can give the index back. Its commit units live in
// it alone, though, so it is never removed: it is renamed, in its own folder, to
//
//   index.sqlite.damaged-<UTC time %Y%m%d_%H%M%S>   ("-2", "-3", ... when taken)
//
// a name that says what it is, that no rule reads as an index, a build file or a
// temporary file, and that nothing here removes: the watcher and the indexer skip
// all of `.tavrin`, `cleanup` touches only `index.sqlite`, and backups leave it out
// (SQLite could not copy it, and it stays where it is). Its rollback journal and
// write-ahead log go with it, first, under SQLite's names for the new file
// ("<kept>-journal"): a hot journal holds pages of that file alone, and left at the
// old path it would be rolled back into the new index made there.
//
// Only damage moves a file. A locked index, a read or write that fails (a full
// disk, an I/O error, a folder where the journal goes) leaves it where it is: those
// pass, and the file holds everything. Of two processes that find one damaged file
// at once, one sets it aside; the other then finds the new file in its place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace tavrin::store {

struct SetAsideIndex {
  std::filesystem::path kept;  // where the damaged file is now
  std::string damage;          // what SQLite found ("database disk image is malformed")
};

// Examines the project's index (find_damage) and sets it aside when SQLite finds it
// damaged. None when nothing is at the path, when the file is sound, or when it
// cannot be examined for another reason (an I/O error: it is not known to be
// damaged). Fails with SQLite's "database is locked" when another process held the
// file for longer than the busy timeout (retry_while_busy can wait for it), or with
// "Cannot set the damaged index aside: {path}" over the operating-system error of
// a rename that failed.
Result<std::optional<SetAsideIndex>> set_aside_damaged_index(const std::filesystem::path& root);

// The one line that tells the user (no line end): what was found, where the file
// is kept and that a new index is built from the files on disk. Paths shown.
std::string set_aside_notice(const SetAsideIndex& aside);

// True for the name of a damaged index set aside, or of a journal that went with it.
bool is_set_aside_index(const std::filesystem::path& path);

}  // namespace tavrin::store
