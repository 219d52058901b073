// Facts about the git repository that holds a folder: the short name of HEAD, the
// summary line of the HEAD commit, where git keeps the repository; and the one way
// every part of Tavrin reads git (libgit2, no git process).
//
// The repository is discovered from the folder upward, crossing file-system
// boundaries, without ceiling folders. libgit2 is initialised once per process
// on first use and never shut down.
//
// Every read of git (here, in the watch daemon's commit records, the brain sync's
// recent commits, the walker's global excludes) passes read_repository or
// read_git_config, which hold two rules. First, the files libgit2 is about to open
// are looked at before it opens them (store/git_files.h): one that is not a regular
// file is refused. Second, what cannot be looked at in advance (a pack's files, a
// commit's ancestors, an include its configuration's text does not show) is
// bounded in time: the read runs on a thread of its own, and one that has not ended
// within kGitReadLimit is given up and left to end with the process
// (common/detached_call.h). Either is told, WARN "{why}; the git facts that need it
// are left out", once per process for each cause, and the caller goes on without
// those facts. While a read of a folder that was given up still waits, later reads
// of that folder are given up at once, so a daemon never piles up waiting threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "store/git_files.h"

struct git_config;
struct git_repository;

namespace tavrin::store {

// How long a read of git may take before it is given up: a read of a healthy
// repository takes milliseconds, a cold one of a large repository well under this.
inline constexpr std::chrono::seconds kGitReadLimit{5};

// The reads below without their result type.
namespace detail {
Result<void> read_repository(const std::filesystem::path& folder, GitRefs refs,
                             std::function<void(git_repository*)> read);
Result<void> read_git_config(std::function<void(git_config*)> read);
}  // namespace detail

// What `read` gives from the repository that holds `folder`, opened once the files
// libgit2 reads for `refs` have been looked at. `read` runs on a thread that may
// outlive this call: it must own what it uses (capture by value). Fails with
// libgit2's error ("...; class=Repository (6); code=NotFound (-3)") when no
// repository holds `folder`, with the refusal "Cannot open {path}: not a regular
// file (a FIFO)", or with "Cannot open {path}: no answer within 5 s" when it is
// given up (the path the read is blocked opening, where the kernel tells it;
// "Cannot read the git repository of {folder}" where not); the last two are told.
template <typename T, typename Read>
Result<T> read_repository(const std::filesystem::path& folder, GitRefs refs, Read read) {
  auto out = std::make_shared<std::optional<T>>();
  TRY_VOID(detail::read_repository(folder, refs, [out, read = std::move(read)](git_repository* repo) {
    *out = read(repo);
  }));
  return std::move(**out);
}

// What `read` gives from git's configuration alone (the user's and the system's
// files, as git_config_open_default reads them), with the same rules and failures
// ("Cannot read git's configuration: no answer within 5 s" where no path is told).
template <typename T, typename Read>
Result<T> read_git_config(Read read) {
  auto out = std::make_shared<std::optional<T>>();
  TRY_VOID(detail::read_git_config([out, read = std::move(read)](git_config* config) {
    *out = read(config);
  }));
  return std::move(**out);
}

// The branch name without "refs/heads/", or "HEAD" when HEAD is detached (or its
// short name is not UTF-8). Fails as read_repository does, or with libgit2's error
// when HEAD cannot be resolved, as in a repository without commits.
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
// when there is none, it is bare, or it cannot be read.
std::optional<GitFolders> git_folders(const std::filesystem::path& folder);

}  // namespace tavrin::store
