// The branch of the repository that holds a folder (current_branch, store/git.h),
// kept by a long-running caller until a file the answer depends on changes.
//
// What the answer depends on, found the way libgit2 discovers a repository (from
// the folder upward: each folder's `.git`, then the folder itself as a bare one):
// - each folder on the way up to the one that holds `.git` (to the file system's
//   root when none does): what stands there (a link put in its place changes the
//   way up), and its `.git` and `HEAD`, absent;
// - in that `.git` folder: `commondir` (absent), `HEAD`, `objects`, `refs`,
//   `config`, `config.worktree`, the branch file HEAD names and `packed-refs`;
// - the configuration files libgit2 reads beside the repository's own (the
//   user's, the system's), wherever its search path looks for them.
// Each is stamped (common/file_stamp.h) before libgit2 reads anything, and the
// answer is kept under those stamps. Whatever else could change the answer is
// never kept, and so read through libgit2 at every call: a link on the way up, a
// `.git` file (a linked worktree, a submodule), a folder with a HEAD of its own
// beside no `.git`, a `.git` folder that is no repository, a branch file that
// names another branch, a configuration that includes other files. A failure is
// kept only when no folder on the way holds a `.git` or a HEAD: then there is no
// repository, whatever else is read.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/file_stamp.h"

namespace tavrin::store {

class BranchMemo {
 public:
  // current_branch(folder), or none where it fails; the answer kept while every
  // stamp above stands.
  std::optional<std::string> branch(const std::filesystem::path& folder);

 private:
  // The branch file HEAD named when HEAD last had this stamp, so that HEAD is read
  // only when it changed.
  struct HeadRef {
    FileStamp head;
    std::optional<std::string> ref;  // none: HEAD names no branch (detached)
  };
  struct Look;
  std::optional<Look> look(const std::filesystem::path& folder, Timestamp now);

  StampedValue<std::optional<std::string>> kept_;
  std::mutex mu_;
  std::optional<HeadRef> head_ref_;
};

}  // namespace tavrin::store
