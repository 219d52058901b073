// The files libgit2 opens to read a repository, looked at before it does.
//
// libgit2 reads a repository's files with a plain blocking open(), a FIFO as
// readily as a file, so a FIFO at .git/config, at a file the configuration
// includes or at HEAD's commit object would hold its reader for good. Each check here
// looks at the files libgit2 is about to read and opens none of them but a regular
// file: it fails with "Cannot open {path}" over "not a regular file (a FIFO)" at the
// first file that stands there and is not a regular file. A folder at one of those
// names is left to libgit2, which says so without waiting; so is a missing file.
//
// What cannot be known in advance (a pack's files, a commit's ancestors) is left to
// the bound every read of git facts has (store/git.h).
#pragma once

#include <filesystem>

#include "common/error.h"

struct git_repository;

namespace tavrin::store {

// What of a repository libgit2 is about to read besides its configuration and HEAD.
enum class GitRefs {
  Head,        // the branch HEAD names, and packed-refs
  HeadCommit,  // those, and HEAD's commit
  All,         // those, and every loose ref (an iteration of the refs)
};

// Initialises libgit2 on first use; it stays so for the life of the process.
void ensure_libgit2();

// The configuration files libgit2 reads beside a repository's own (the user's,
// the system's; git_config_open_default reads them alone), and every file they
// include (`include.path`, `includeIf.*.path`, whatever the condition), to
// libgit2's depth of ten.
Result<void> check_git_config_files();

// The files of the git folder `git_dir` (as discovery gives it) that opening it
// and resolving its HEAD (or `refs`) reads: HEAD, a linked worktree's `gitdir`,
// `commondir` and `config.worktree`, the repository's configuration and the files
// it includes, packed-refs, the branch HEAD names (GitRefs::All: every loose ref).
// HEAD's commit is looked at once the repository is open (check_head_commit).
Result<void> check_git_dir(const std::filesystem::path& git_dir, GitRefs refs);

// HEAD's commit as a loose object, and the list of other object stores
// (objects/info/alternates) that any read of an object opens. Succeeds when HEAD
// leads to no commit yet, or the commit is packed (a pack is left to the bound).
Result<void> check_head_commit(git_repository* repo);

// HEAD's log, which libgit2 reads for git_reflog_read: in the repository's own git
// folder (a linked worktree's, for one).
Result<void> check_head_log(git_repository* repo);

}  // namespace tavrin::store
