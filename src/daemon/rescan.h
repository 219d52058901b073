// Finding again the changes the watcher never reported.
//
// When the kernel's event queue overflows, inotify drops notifications, and the
// files they named would stay stale or missing for good. The daemon then walks
// the tree with power-up's selection (store/selection.h) and compares it with
// the index:
//   - a file with units whose bytes no longer hash to its stored hash is out of
//     step (the unchanged test would let the others through anyway, so they are
//     not handed on at all);
//   - a file without units is out of step when it changed (its inode change
//     time) since a daemon started watching: had its event arrived, the daemon
//     would have indexed it. Older files without units (a project's first index
//     is built whole, by power-up or the daemon's first start) stay out.
//   - a stored file below the folder that the walk does not meet (removed, now
//     ignored, skipped, or of no known language) is out of step too: handed on,
//     it loses its units.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "store/database.h"

namespace tavrin::daemon {

// The files below `folder` (inside `root`) that the index does not hold as they
// are now, in walk order; files without units only when they changed since
// `new_since`, never without it; then the stored files the walk did not meet.
// Fails only when the stored hashes cannot be read.
Result<std::vector<std::filesystem::path>> files_out_of_step(const std::filesystem::path& root,
                                                             const std::filesystem::path& folder,
                                                             const store::DatabasePool& pool,
                                                             std::optional<Timestamp> new_since);

}  // namespace tavrin::daemon
