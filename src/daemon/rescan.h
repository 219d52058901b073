// Finding again the changes the watcher never reported, or that a change of the
// selection brought.
//
// The daemon walks the tree with power-up's selection (store/selection.h) and
// compares it with the index:
//   - a file the walk takes that the index does not hold is out of step, however
//     old it is: power-up would index it (a file an ignore-file change admits, a
//     file made while no daemon ran or whose event was lost);
//   - a stored file below the folder that the walk does not meet (removed, now
//     ignored, skipped, or of no known language) is out of step too: handed on,
//     it loses its units. One below a folder the walk could not read (this user
//     may not list it) is not: it is not known to be gone, and keeps its units
//     until the folder can be read;
//   - with StoredFiles::Compared, a stored file whose bytes no longer hash to its
//     stored hash is out of step (the unchanged test would let the others through
//     anyway, so they are not handed on at all). That reads every stored file: it
//     is for lost notifications (a kernel queue overflow, changes made while no
//     daemon ran, a power-up beside the daemon). A change of an ignore file moves
//     no file's bytes, so its rescan (StoredFiles::NotRead) reads no file at all.
#pragma once

#include <filesystem>
#include <vector>

#include "common/error.h"
#include "store/database.h"

namespace tavrin::daemon {

// Whether a rescan reads the stored files to compare their bytes with their hash.
enum class StoredFiles { Compared, NotRead };

struct OutOfStep {
  // The files below the folder that the index does not hold as they are now, in
  // walk order; then the stored files the walk did not meet.
  std::vector<std::filesystem::path> files;
  // Every symbolic link the walk met whose name the selection takes, whatever it
  // leads to (daemon/link_targets.h).
  std::vector<std::filesystem::path> links;
  // What the walk could not read (folders it could not list, entries it could not
  // look at), in walk order: the stored files at or below them were not judged.
  std::vector<std::filesystem::path> unread;
};

// Compares the tree below `folder` (inside `root`) with the index. Fails only
// when the stored hashes cannot be read.
Result<OutOfStep> files_out_of_step(const std::filesystem::path& root, const std::filesystem::path& folder,
                                    const store::DatabasePool& pool, StoredFiles stored_files);

}  // namespace tavrin::daemon
