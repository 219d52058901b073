// Two facts about the git repository that holds a folder: the short name of
// HEAD and the summary line of the HEAD commit (libgit2, no git process).
//
// The repository is discovered from the folder upward, crossing file-system
// boundaries, without ceiling folders. libgit2 is initialised once per process
// on first use and never shut down.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace tavrin::store {

// The branch name without "refs/heads/", or "HEAD" when HEAD is detached (or its
// short name is not UTF-8). Fails with libgit2's error ("...; class=Repository (6);
// code=NotFound (-3)") when there is no repository or HEAD cannot be resolved, as
// in a repository without commits.
Result<std::string> current_branch(const std::filesystem::path& folder);

// libgit2's summary of the HEAD commit: the first paragraph of the message with
// its line breaks folded into spaces; "(no message)" when there is none or it is
// not UTF-8; redacted, since it is shown and written to context files. Fails as
// current_branch does, or with "No HEAD target".
Result<std::string> last_commit_message(const std::filesystem::path& folder);

// Where git keeps the repository that holds a folder, as git itself finds it (a
// `.git` folder, or a `.git` file naming one elsewhere): `own` holds what belongs
// to this checkout alone (HEAD, HEAD's log, COMMIT_EDITMSG, the index), `common`
// what every checkout of the repository shares (refs, packed-refs, objects,
// info/exclude). They are one folder except in a linked worktree, whose own folder
// is `<common>/worktrees/<name>`, outside the checkout. Both are absolute, with
// links resolved and no trailing separator.
struct GitFolders {
  std::filesystem::path own;
  std::filesystem::path common;

  bool operator==(const GitFolders&) const = default;
};
// The git folders of the repository found from `folder` upward as above; nothing
// when there is none or it is bare.
std::optional<GitFolders> git_folders(const std::filesystem::path& folder);

}  // namespace tavrin::store
