#include "store/git.h"

#include <git2.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/detached_call.h"
#include "common/utf8.h"
#include "platform/thread_wait.h"
#include "store/sanitize.h"
#include "store/utils.h"

namespace tavrin::store {

namespace {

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
struct ConfigFree {
  void operator()(git_config* c) const { git_config_free(c); }
};
using Repo = std::unique_ptr<git_repository, RepoFree>;
using Ref = std::unique_ptr<git_reference, RefFree>;
using Commit = std::unique_ptr<git_commit, CommitFree>;
using Config = std::unique_ptr<git_config, ConfigFree>;

namespace fs = std::filesystem;

constexpr std::string_view kGitTarget = "tavrin::git";
// What a refused or given-up read leaves out, as its warning says.
constexpr std::string_view kLeftOut = "the git facts that need it are left out";

// A file refused before libgit2 opens it: told once, then failed with.
tl::unexpected<Error> refused(Error refusal) {
  warn_once(kGitTarget, refusal, kLeftOut);
  return fail(std::move(refusal));
}

// The git folder that holds `folder`. Discovery looks at a file only once it knows
// it for a regular one.
Result<fs::path> discover_git_dir(const fs::path& folder) {
  ensure_libgit2();
  git_buf found = GIT_BUF_INIT;
  const int rc = git_repository_discover(&found, folder.c_str(), /*across_fs=*/1, /*ceiling_dirs=*/nullptr);
  const bool ok = rc == 0 && found.ptr;
  fs::path git_dir = ok ? fs::path(found.ptr) : fs::path();
  git_buf_dispose(&found);
  if (!ok) return fail(git_failure(rc));
  return git_dir;
}

// Discovery gives the checkout's own git folder, and opening that folder gives
// the checkout (a linked worktree's too: its HEAD, with the common refs). The files
// libgit2 opens are looked at first.
Result<Repo> open_checked(const fs::path& folder, GitRefs refs) {
  if (auto checked = check_git_config_files(); !checked) return refused(checked.error());
  const fs::path git_dir = TRY(discover_git_dir(folder));
  if (auto checked = check_git_dir(git_dir, refs); !checked) return refused(checked.error());
  git_repository* raw = nullptr;
  const int rc = git_repository_open(&raw, git_dir.c_str());
  if (rc != 0) return fail(git_failure(rc));
  Repo repo(raw);
  if (refs != GitRefs::Head)
    if (auto checked = check_head_commit(repo.get()); !checked) return refused(checked.error());
  return repo;
}

// Why the read on `thread` was given up: the file it is blocked opening when the
// kernel tells it, else `reading`.
Error no_answer(int thread, const std::string& reading) {
  Error silent = Error::format("no answer within {} s", kGitReadLimit.count());
  if (auto path = platform::file_being_opened(thread))
    return std::move(silent).context(fmt::format("Cannot open {}", *path));
  return std::move(silent).context(reading);
}

// Runs `work` within the limit. `key` names what it reads (a folder; empty for the
// configuration alone), `reading` says so in the error when no file can be named.
Result<void> run_bounded(const std::string& key, const std::string& reading, std::function<void()> work) {
  struct GivenUp {
    DetachedCall call;
    Error told;
  };
  static std::mutex mutex;
  static std::map<std::string, GivenUp> given_up;
  {
    std::lock_guard lock(mutex);
    if (auto it = given_up.find(key); it != given_up.end()) {
      if (!it->second.call.done()) return fail(it->second.told);
      given_up.erase(it);
    }
  }
  DetachedCall call(std::move(work));
  if (call.wait_for(kGitReadLimit)) return {};
  Error told = no_answer(call.thread_id(), reading);
  warn_once(kGitTarget, told, kLeftOut);
  std::lock_guard lock(mutex);
  given_up.insert_or_assign(key, GivenUp{std::move(call), told});
  return fail(std::move(told));
}

Result<Ref> head_of(git_repository* repo) {
  git_reference* ref = nullptr;
  const int rc = git_repository_head(&ref, repo);
  if (rc != 0) return fail(git_failure(rc));
  return Ref(ref);
}

std::filesystem::path folder_path(const char* text) {
  std::filesystem::path path = std::filesystem::path(text).lexically_normal();
  return path.has_filename() ? path : path.parent_path();
}

// A fact read from the repository whose read may itself fail.
template <typename T, typename Read>
Result<T> read_fact(const fs::path& folder, GitRefs refs, Read read) {
  return read_repository<Result<T>>(folder, refs, std::move(read)).and_then([](Result<T>&& fact) {
    return std::move(fact);
  });
}

}  // namespace

namespace detail {

Result<void> read_repository(const fs::path& folder, GitRefs refs, std::function<void(git_repository*)> read) {
  auto opened = std::make_shared<Result<void>>();
  const fs::path at = folder;
  TRY_VOID(run_bounded(at.string(), fmt::format("Cannot read the git repository of {}", at.string()),
                       [opened, at, refs, read = std::move(read)] {
                         auto repo = open_checked(at, refs);
                         if (!repo) {
                           *opened = fail(std::move(repo).error());
                           return;
                         }
                         read(repo->get());
                       }));
  return std::move(*opened);
}

Result<void> read_git_config(std::function<void(git_config*)> read) {
  auto opened = std::make_shared<Result<void>>();
  TRY_VOID(run_bounded("", "Cannot read git's configuration", [opened, read = std::move(read)] {
    if (auto checked = check_git_config_files(); !checked) {
      *opened = refused(checked.error());
      return;
    }
    git_config* raw = nullptr;
    if (const int rc = git_config_open_default(&raw); rc != 0) {
      *opened = fail(git_failure(rc));
      return;
    }
    Config config(raw);
    read(config.get());
  }));
  return std::move(*opened);
}

}  // namespace detail

Result<std::string> current_branch(const std::filesystem::path& folder) {
  return read_fact<std::string>(folder, GitRefs::Head, [](git_repository* repo) -> Result<std::string> {
    Ref head = TRY(head_of(repo));
    const char* name = git_reference_shorthand(head.get());
    if (!name || !is_valid_utf8(name)) return std::string("HEAD");
    return std::string(name);
  });
}

Result<std::string> last_commit_message(const std::filesystem::path& folder) {
  return read_fact<std::string>(folder, GitRefs::HeadCommit, [](git_repository* repo) -> Result<std::string> {
    Ref head = TRY(head_of(repo));
    const git_oid* target = git_reference_target(head.get());
    if (!target) return fail("No HEAD target");
    git_commit* raw = nullptr;
    const int rc = git_commit_lookup(&raw, repo, target);
    if (rc != 0) return fail(git_failure(rc));
    Commit commit(raw);
    const char* summary = git_commit_summary(commit.get());
    if (!summary || !is_valid_utf8(summary)) return std::string("(no message)");
    // Shown on the console and written to snapshots and context files.
    return redact_secrets(summary);
  });
}

std::optional<GitFolders> git_folders(const std::filesystem::path& folder) {
  auto folders = read_repository<std::optional<GitFolders>>(
      folder, GitRefs::Head, [](git_repository* repo) -> std::optional<GitFolders> {
        if (git_repository_is_bare(repo)) return std::nullopt;
        const char* own = git_repository_path(repo);
        const char* common = git_repository_commondir(repo);
        if (!own || !common) return std::nullopt;
        return GitFolders{folder_path(own), folder_path(common)};
      });
  return folders.value_or(std::nullopt);
}

}  // namespace tavrin::store
