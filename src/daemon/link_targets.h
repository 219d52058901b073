// Which symbolic links of the tree lead to which paths.
//
// power-up indexes a link to a file inside the tree under the link's own path,
// with its target's bytes. inotify reports a change of that file under the
// file's path only, never under the paths of the links that lead to it, so the
// daemon keeps, for every link it has met, the paths by which its target is
// reached: every hop of a chain of links, both as written (the link's folder
// joined with its text) and with the folders on the way resolved, as the
// watcher reports paths. A change at or below one of them is a change of the
// link. A link whose target is missing is kept too: a file that appears there
// makes it indexable again.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <vector>

namespace tavrin::daemon {

class LinkTargets {
 public:
  // Looks at `path` as it is now: a link is recorded with the paths it leads
  // to, anything else (a file, a folder, nothing) is forgotten as a link.
  void note(const std::filesystem::path& path);
  // The recorded links that lead to `changed` or to a path below it (a folder
  // removed or moved away takes the targets inside it along).
  std::vector<std::filesystem::path> links_to(const std::filesystem::path& changed) const;
  size_t size() const { return targets_of_.size(); }

 private:
  void forget(const std::filesystem::path& link);

  std::map<std::filesystem::path, std::set<std::filesystem::path>> links_by_target_;
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> targets_of_;
};

}  // namespace tavrin::daemon
