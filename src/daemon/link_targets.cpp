#include "daemon/link_targets.h"

#include <algorithm>
#include <system_error>

#include "common/fs.h"

namespace tavrin::daemon {

namespace fs = std::filesystem;

namespace {

// Links are followed no further than the kernel follows them (its ELOOP bound).
constexpr int kMaxHops = 40;

// The paths the link at `link` leads to, hop by hop; empty when it is no link.
std::vector<fs::path> paths_reached(const fs::path& link) {
  std::vector<fs::path> out;
  fs::path at = link;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    std::error_code ec;
    const fs::path text = fs::read_symlink(at, ec);
    if (ec) break;  // not a link: the chain ends at a file, a folder or nothing
    const fs::path joined = text.is_absolute() ? text : at.parent_path() / text;
    const fs::path written = joined.lexically_normal();
    out.push_back(written);
    fs::path resolved = fs::weakly_canonical(joined.parent_path(), ec) / joined.filename();
    if (ec) break;
    if (resolved != written) out.push_back(resolved);
    if (resolved == link || std::count(out.begin(), out.end(), resolved) > 1) break;  // a cycle
    at = std::move(resolved);
  }
  return out;
}

}  // namespace

void LinkTargets::note(const fs::path& path) {
  forget(path);
  std::vector<fs::path> reached = paths_reached(path);
  if (reached.empty()) return;
  for (const auto& target : reached) links_by_target_[target].insert(path);
  targets_of_[path] = std::move(reached);
}

void LinkTargets::forget(const fs::path& link) {
  auto it = targets_of_.find(link);
  if (it == targets_of_.end()) return;
  for (const auto& target : it->second) {
    auto links = links_by_target_.find(target);
    if (links == links_by_target_.end()) continue;
    links->second.erase(link);
    if (links->second.empty()) links_by_target_.erase(links);
  }
  targets_of_.erase(it);
}

std::vector<fs::path> LinkTargets::links_to(const fs::path& changed) const {
  std::set<fs::path> found;
  // Paths compare component by component: those below a folder follow it at once.
  for (auto it = links_by_target_.lower_bound(changed);
       it != links_by_target_.end() && at_or_below(it->first, changed); ++it)
    found.insert(it->second.begin(), it->second.end());
  return {found.begin(), found.end()};
}

}  // namespace tavrin::daemon
