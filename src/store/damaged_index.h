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
// old path it would be rolled back into the new index made there. The examination
// (find_damage) changes neither the file nor its journal, so both are kept byte for
// byte as they were found: the evidence of what happened to them.
//
// Damage confined to the full-text index (memory_fts, its shadow tables) is another
// matter: the b-trees are sound (quick_check finds nothing), but searches miss
// what the damaged part held, and a write through the triggers whose merge reaches
// it meets SQLITE_CORRUPT however often it is tried. That index is derived from
// the stored units, so it is rebuilt from them in place, and nothing, the commit
// units least of all, is lost. Looking for it costs as much as
// reading every unit (FTS5's integrity-check), so it is looked for only once SQLite
// has reported damage (mend_damaged_index), never at every open.
//
// Only damage moves a file. A locked index, a read or write that fails (a full
// disk, an I/O error, a folder where the journal goes) leaves it where it is: those
// pass, and the file holds everything. Of two processes that find one damaged file
// at once, one sets it aside; the other then finds the new file in its place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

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

// The full-text index found damaged and rebuilt from the stored units in place.
struct RebuiltFullText {
  std::string damage;  // what SQLite found ("database disk image is malformed")
};

using MendedIndex = std::variant<SetAsideIndex, RebuiltFullText>;

// Examines the project's index after SQLite reported damage (DatabasePool::damage_seen):
// sets the file aside when its b-trees are damaged (set_aside_damaged_index), else
// rebuilds its full-text index when FTS5's integrity-check (the index against the
// stored units) finds that damaged. When the rebuild itself meets damage, the file
// is set aside all the same. None when nothing was found damaged, when nothing is
// at the path, or when the file cannot be examined (it is not known to be
// damaged). Fails as set_aside_damaged_index does, and with SQLite's "database is
// locked" when the rebuild waited for the write lock longer than the busy timeout.
Result<std::optional<MendedIndex>> mend_damaged_index(const std::filesystem::path& root);

// The one line that tells the user (no line end): what was found, where the file
// is kept and that a new index is built from the files on disk. Paths shown.
std::string set_aside_notice(const SetAsideIndex& aside);
// The same for either mend (no line end).
std::string mended_notice(const MendedIndex& mended);

// True for the name of a damaged index set aside, or of a journal that went with it.
bool is_set_aside_index(const std::filesystem::path& path);

}  // namespace tavrin::store
