// What the local index may hold: one selection for every writer.
//
// power-up, the watch daemon and its rescans take a file only when all of these
// hold, so the index never depends on which files happened to change while a
// daemon ran:
//   - it is a regular file below the root, or a link to one whose target lies
//     inside the root;
//   - the index's path rules do not leave it out (below the root: "/target/",
//     ".tavrin" or ".git" anywhere, or a name ending in ".tmp");
//   - the walk's ignore files do not leave it out (walker.h);
//   - its extension names a language (detect_language), so a `.env`, a README,
//     an image, an editor backup or an agent file is never indexed.
// Units stored under a path the selection refuses (rows left by earlier versions
// included) are dropped by the rescans, by power-up, and by the daemon when a
// change names the path. A file this user may not look at now (below a folder it
// may not read or search) is not known to be refused: its units stay until it can
// be looked at. The selection is the one of the tree as it is now: a
// change of an ignore file changes it for files that did not change. Commit
// units have no path and always stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store/walker.h"

namespace tavrin::store {

// The index's own path rules, tested on the path's text below `root` (with a
// leading "/"): a path containing "/target/", ".tavrin" or ".git", or ending in
// ".tmp", is never indexed.
bool skipped_by_index_rules(const std::filesystem::path& path, const std::filesystem::path& root);

// The part of the selection that needs only the path's text: the path rules and
// a language from the extension table. Ignore files and the file's type are
// not looked at.
bool selected_by_name(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether an entry the walk yields (walk_tree of `root`: the ignore files have
// spoken) is a file the selection takes: the rest of the selection above.
bool selected_walk_entry(const WalkEntry& entry, const std::filesystem::path& root);

// Whether units stored under `path` belong in the index of `root` (both as the
// indexers spell them: the root canonical, the path below it): the whole
// selection above, asked of the file as it is now. A file that is gone, now
// ignored, of no known language, or stored under another root (a moved or
// copied project's old paths) does not; one this user may not look at now (a
// folder on its way it may not search) still does.
bool belongs_in_index(const std::filesystem::path& path, const std::filesystem::path& root,
                      IgnoreMatcher& ignore);

// The files of the tree that the selection takes, in walk order, with the
// language census of the same walk: every entry the walk yields whose extension
// names a language is counted, whether or not it is taken.
struct SourceSelection {
  std::vector<std::filesystem::path> files;  // empty when they were handed to `found`
  size_t taken = 0;                          // the files taken
  std::map<std::string, uint64_t> census;
  std::vector<std::string> census_order;  // languages in the order first seen
};
// `found`, when given, is handed the files as the walk takes them (in groups, so
// that a build can start on them before the walk ends), and they are not kept.
SourceSelection select_sources(
    const std::filesystem::path& root,
    const std::function<void(const std::vector<std::filesystem::path>&)>& found = {});

}  // namespace tavrin::store
