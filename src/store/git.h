// Two facts about the git repository that holds a folder: the short name of
// HEAD and the summary line of the HEAD commit (libgit2, no git process).
//
// The repository is discovered from the folder upward, crossing file-system
// boundaries, without ceiling folders. libgit2 is initialised once per process
// on first use and never shut down.
//
// libgit2 reads a repository's files with a plain blocking open(), a FIFO as
// readily as a file, so a FIFO at .git/logs/HEAD or .git/config would hold its
// reader for good (git's own commands read the HEAD log only for the reflog, and
// still work). Each use of libgit2 here first passes check_git_files, which looks
// at the files libgit2 is about to read and opens none of them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

struct git_repository;

namespace tavrin::store {

// What of a repository libgit2 is about to read besides its configuration and HEAD.
enum class GitRefs {
  Head,  // the branch HEAD names, and packed-refs
  All,   // every loose ref as well (an iteration of the refs)
};

// Fails with "Cannot open {path}" over "not a regular file (a FIFO)" when a file
// libgit2 reads to open the repository that holds `folder` and resolve its HEAD (or
// `refs`) stands there and is not a regular file: the configuration (the
// repository's, the user's, the system's), HEAD, the branch it names, packed-refs.
// A folder at one of those names is left to libgit2, which says so without waiting.
// Succeeds when no repository holds `folder` (libgit2 says so in its own words).
Result<void> check_git_files(const std::filesystem::path& folder, GitRefs refs = GitRefs::Head);

// The same for the configuration files libgit2 reads beside a repository's own
// (the user's, the system's), which it reads alone for git_config_open_default.
Result<void> check_git_config_files();

// The same for HEAD's log, which libgit2 reads for git_reflog_read: in the
// repository's own git folder (a linked worktree's, for one).
Result<void> check_head_log(git_repository* repo);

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
