#include "daemon/rescan.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/ids.h"
#include "daemon/file_changes.h"
#include "store/local_index.h"
#include "store/selection.h"

namespace tavrin::daemon {

namespace fs = std::filesystem;

namespace {

// Whether the path text `text`, or a folder above it, is one of `folders`.
bool at_or_below_any(std::string_view text, const std::unordered_set<std::string>& folders) {
  if (folders.empty()) return false;
  for (;;) {
    if (folders.count(std::string(text))) return true;
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    text = text.substr(0, slash);
  }
}

}  // namespace

Result<OutOfStep> files_out_of_step(const fs::path& root, const fs::path& folder,
                                    const store::DatabasePool& pool, StoredFiles stored_files) {
  std::unordered_map<std::string, std::string> stored;
  {
    auto rows = TRY(pool.query(
        "SELECT file_path, sha256 FROM memory_units WHERE unit_type = 'file' AND file_path IS NOT NULL"));
    stored.reserve(rows.size());
    for (const auto& row : rows) stored.emplace(row.text(0), row.text(1));
  }

  OutOfStep found;
  std::vector<fs::path>& out = found.files;
  std::unordered_set<std::string> walked;
  std::unordered_set<std::string> unread;  // what the walk could not read, as stored paths spell it
  // The walk starts inside the folder: whether the folder itself is left out is
  // asked first, as a walk of the root would have asked it on the way.
  const bool ignored = folder != root && store::IgnoreMatcher(root).ignored(folder, /*is_dir=*/true);
  if (!ignored) store::walk_tree(folder, [&](const store::WalkEntry& entry) {
    if (entry.error && unread.insert(store::file_path_text(entry.path)).second)
      found.unread.push_back(entry.path);
    if (entry.type == fs::file_type::symlink && !entry.error && store::selected_by_name(entry.path, root))
      found.links.push_back(entry.path);
    if (!store::selected_walk_entry(entry, root)) return;
    auto known = stored.find(store::file_path_text(entry.path));
    if (known == stored.end()) {
      out.push_back(entry.path);
      return;
    }
    walked.insert(known->first);
    if (stored_files == StoredFiles::NotRead) return;
    auto source = read_indexable(root, entry.path);
    if (source && source->hash != known->second) out.push_back(entry.path);
  });
  // Stored below the folder but not met by the walk: gone, ignored, skipped, or
  // of no known language (rows of earlier versions). What lies at or below a path
  // the walk could not read is not known to be gone: it is not judged.
  std::string prefix = store::file_path_text(folder);
  if (!prefix.ends_with('/')) prefix += '/';
  // A rescan of the whole root also meets what is stored under another root (the
  // old paths of a project that was moved or copied).
  const bool whole_root = store::file_path_text(folder) == store::file_path_text(root);
  for (const auto& [text, hash] : stored)
    if ((text.starts_with(prefix) || whole_root) && !walked.count(text) && !at_or_below_any(text, unread))
      out.push_back(fs::path(text));
  return found;
}

}  // namespace tavrin::daemon
