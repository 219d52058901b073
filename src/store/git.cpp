#include "store/git.h"

#include <git2.h>

#include <memory>

#include "common/utf8.h"
#include "store/sanitize.h"

namespace tavrin::store {

namespace {

void ensure_libgit2() {
  static const bool initialised = [] {
    git_libgit2_init();
    return true;
  }();
  (void)initialised;
}

const char* class_name(int klass) {
  static constexpr const char* kNames[] = {
      "None",     "NoMemory", "Os",       "Invalid",   "Reference", "Zlib",      "Repository",
      "Config",   "Regex",    "Odb",      "Index",     "Object",    "Net",       "Tag",
      "Tree",     "Indexer",  "Ssl",      "Submodule", "Thread",    "Stash",     "Checkout",
      "FetchHead", "Merge",   "Ssh",      "Filter",    "Revert",    "Callback",  "CherryPick",
      "Describe", "Rebase",   "Filesystem", "Patch",   "Worktree",  "Sha1",      "Http"};
  if (klass >= 0 && klass < static_cast<int>(std::size(kNames))) return kNames[klass];
  return "Unknown";
}

const char* code_name(int code) {
  switch (code) {
    case GIT_ENOTFOUND: return "NotFound";
    case GIT_EEXISTS: return "Exists";
    case GIT_EAMBIGUOUS: return "Ambiguous";
    case GIT_EBUFS: return "BufSize";
    case GIT_EUSER: return "User";
    case GIT_EBAREREPO: return "BareRepo";
    case GIT_EUNBORNBRANCH: return "UnbornBranch";
    case GIT_EUNMERGED: return "Unmerged";
    case GIT_ENONFASTFORWARD: return "NotFastForward";
    case GIT_EINVALIDSPEC: return "InvalidSpec";
    case GIT_ECONFLICT: return "Conflict";
    case GIT_ELOCKED: return "Locked";
    case GIT_EMODIFIED: return "Modified";
    case GIT_EAUTH: return "Auth";
    case GIT_ECERTIFICATE: return "Certificate";
    case GIT_EAPPLIED: return "Applied";
    case GIT_EPEEL: return "Peel";
    case GIT_EEOF: return "Eof";
    case GIT_EINVALID: return "Invalid";
    case GIT_EUNCOMMITTED: return "Uncommitted";
    case GIT_EDIRECTORY: return "Directory";
    case GIT_EMERGECONFLICT: return "MergeConflict";
    default: return "Unknown";
  }
}

// libgit2's last error for `code`, worded "<message>; class=<Class> (<n>); code=<Code> (<n>)"
// with the class left out when there is none and the code when it is the generic -1.
Error git_failure(int code) {
  const git_error* e = git_error_last();
  std::string out = e && e->message ? e->message : "an unknown error occurred";
  if (e && e->klass != GIT_ERROR_NONE) out += fmt::format("; class={} ({})", class_name(e->klass), e->klass);
  if (code != GIT_ERROR) out += fmt::format("; code={} ({})", code_name(code), code);
  return Error(std::move(out));
}

struct RepoFree {
  void operator()(git_repository* r) const { git_repository_free(r); }
};
struct RefFree {
  void operator()(git_reference* r) const { git_reference_free(r); }
};
struct CommitFree {
  void operator()(git_commit* c) const { git_commit_free(c); }
};
using Repo = std::unique_ptr<git_repository, RepoFree>;
using Ref = std::unique_ptr<git_reference, RefFree>;
using Commit = std::unique_ptr<git_commit, CommitFree>;

struct Head {
  Repo repo;
  Ref ref;
};

// Discovery gives the checkout's own git folder, and opening that folder gives
// the checkout (a linked worktree's too: its HEAD, with the common refs).
Result<Repo> discover(const std::filesystem::path& folder) {
  ensure_libgit2();
  git_buf found = GIT_BUF_INIT;
  int rc = git_repository_discover(&found, folder.c_str(), /*across_fs=*/1, /*ceiling_dirs=*/nullptr);
  if (rc != 0) return fail(git_failure(rc));
  git_repository* repo = nullptr;
  rc = git_repository_open(&repo, found.ptr);
  git_buf_dispose(&found);
  if (rc != 0) return fail(git_failure(rc));
  return Repo(repo);
}

Result<Head> open_head(const std::filesystem::path& folder) {
  Head head{TRY(discover(folder)), nullptr};
  git_reference* ref = nullptr;
  int rc = git_repository_head(&ref, head.repo.get());
  if (rc != 0) return fail(git_failure(rc));
  head.ref.reset(ref);
  return head;
}

std::filesystem::path folder_path(const char* text) {
  std::filesystem::path path = std::filesystem::path(text).lexically_normal();
  return path.has_filename() ? path : path.parent_path();
}

}  // namespace

Result<std::string> current_branch(const std::filesystem::path& folder) {
  Head head = TRY(open_head(folder));
  const char* name = git_reference_shorthand(head.ref.get());
  if (!name || !is_valid_utf8(name)) return std::string("HEAD");
  return std::string(name);
}

Result<std::string> last_commit_message(const std::filesystem::path& folder) {
  Head head = TRY(open_head(folder));
  const git_oid* target = git_reference_target(head.ref.get());
  if (!target) return fail("No HEAD target");
  git_commit* raw = nullptr;
  int rc = git_commit_lookup(&raw, head.repo.get(), target);
  if (rc != 0) return fail(git_failure(rc));
  Commit commit(raw);
  const char* summary = git_commit_summary(commit.get());
  if (!summary || !is_valid_utf8(summary)) return std::string("(no message)");
  // Shown on the console and written to snapshots and context files.
  return redact_secrets(summary);
}

std::optional<GitFolders> git_folders(const std::filesystem::path& folder) {
  auto repo = discover(folder);
  if (!repo || git_repository_is_bare(repo->get())) return std::nullopt;
  const char* own = git_repository_path(repo->get());
  const char* common = git_repository_commondir(repo->get());
  if (!own || !common) return std::nullopt;
  return GitFolders{folder_path(own), folder_path(common)};
}

}  // namespace tavrin::store
