#include "store/selection.h"

#include <sys/stat.h>

#include "common/fs.h"
#include "common/utf8.h"
#include "store/symbol.h"
#include "store/utils.h"

namespace tavrin::store {

namespace fs = std::filesystem;

bool skipped_by_index_rules(const fs::path& path, const fs::path& root) {
  std::string text = "/" + lossy_utf8(path.lexically_relative(root).generic_string());
  for (const char* part : {"/target/", ".tavrin", ".git"})
    if (text.find(part) != std::string::npos) return true;
  return text.ends_with(".tmp");
}

bool selected_by_name(const fs::path& path, const fs::path& root) {
  return !skipped_by_index_rules(path, root) && detect_language(path).has_value();
}

namespace {

// What stands at a path, as the selection looks at it.
enum class Found {
  RegularInside,  // a regular file, or a link to one whose target lies inside the root
  Other,          // nothing, or anything else
  Hidden,         // this user may not look (a folder on the way it may not search)
};

Found look_at(const fs::path& path, const fs::path& root) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return access_denied(errno) ? Found::Hidden : Found::Other;
  if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? Found::RegularInside : Found::Other;
  if (!lies_inside(path, root)) return Found::Other;
  if (::stat(path.c_str(), &st) != 0) return access_denied(errno) ? Found::Hidden : Found::Other;
  return S_ISREG(st.st_mode) ? Found::RegularInside : Found::Other;
}

}  // namespace

bool belongs_in_index(const fs::path& path, const fs::path& root, IgnoreMatcher& ignore) {
  const std::string root_text = lossy_utf8(root.native());
  const std::string text = lossy_utf8(path.native());
  if (!text.starts_with(root_text) || text.size() <= root_text.size() + 1 ||
      (text[root_text.size()] != '/' && !root_text.ends_with('/')))
    return false;
  // A file this user may not look at now is not known to be gone: it keeps its
  // units until it can be looked at, as a file that cannot be read does.
  return selected_by_name(path, root) && look_at(path, root) != Found::Other &&
         !ignore.ignored(path, /*is_dir=*/false);
}

bool selected_walk_entry(const WalkEntry& entry, const fs::path& root) {
  if (entry.error || !selected_by_name(entry.path, root)) return false;
  // The walk reports links unfollowed: only a link needs another look.
  return entry.type == fs::file_type::regular ||
         (entry.type == fs::file_type::symlink && look_at(entry.path, root) == Found::RegularInside);
}

SourceSelection select_sources(const fs::path& root,
                               const std::function<void(const std::vector<fs::path>&)>& found) {
  // Groups small enough that a build starts early, large enough that handing one
  // over costs little beside the walk.
  constexpr size_t kFoundGroup = 64;
  SourceSelection out;
  std::vector<fs::path> group;
  walk_tree(root, [&](const WalkEntry& entry) {
    if (entry.error) return;
    auto language = detect_language(entry.path);
    if (!language) return;
    if (out.census[*language]++ == 0) out.census_order.push_back(*language);
    if (!selected_walk_entry(entry, root)) return;
    ++out.taken;
    if (!found) {
      out.files.push_back(entry.path);
      return;
    }
    group.push_back(entry.path);
    if (group.size() == kFoundGroup) {
      found(group);
      group.clear();
    }
  });
  if (found && !group.empty()) found(group);
  return out;
}

}  // namespace tavrin::store
