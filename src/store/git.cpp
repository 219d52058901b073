#include "store/git.h"

#include <git2.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/fs.h"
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

namespace fs = std::filesystem;

// "Cannot open {path}" over "not a regular file (a FIFO)" when something other than
// a regular file or a folder stands at `path`.
Result<void> refuse_irregular(const fs::path& path) {
  const auto kind = irregular_file_kind(path);
  if (!kind || *kind == "a folder") return {};
  return fail(not_regular_file(*kind).context(fmt::format("Cannot open {}", path.string())));
}

std::string_view without_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// The path a git folder's one-line link file (`commondir`) names, read without
// waiting; none when it is not a regular file.
std::optional<fs::path> linked_folder(const fs::path& git_dir, const char* file) {
  auto text = read_regular_file_prefix(git_dir / file, 4096);
  if (!text) return std::nullopt;
  const std::string_view line = without_line_end(text->bytes);
  if (line.empty()) return std::nullopt;
  const fs::path named{std::string(line)};
  return named.is_absolute() ? named : git_dir / named;
}

// The configuration files libgit2 reads beside a repository's own.
std::vector<fs::path> user_config_files() {
  std::vector<fs::path> files;
  for (auto find : {git_config_find_global, git_config_find_xdg, git_config_find_system}) {
    git_buf found = GIT_BUF_INIT;
    if (find(&found) == 0 && found.ptr) files.emplace_back(found.ptr);
    git_buf_dispose(&found);
  }
  return files;
}

Result<void> refuse_irregular_refs(const fs::path& refs) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(refs, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    if (type_ec || type == fs::file_type::directory || type == fs::file_type::regular) continue;
    TRY_VOID(refuse_irregular(it->path()));
  }
  return {};
}

// The files of the git folder `git_dir` that libgit2 opens, looked at before it does.
Result<void> check_git_dir(const fs::path& git_dir, GitRefs refs) {
  const fs::path common = linked_folder(git_dir, "commondir").value_or(git_dir);
  for (const fs::path& file : {git_dir / "HEAD", common / "config", common / "packed-refs"})
    TRY_VOID(refuse_irregular(file));
  if (refs == GitRefs::All) {
    TRY_VOID(refuse_irregular_refs(common / "refs"));
    if (common != git_dir) TRY_VOID(refuse_irregular_refs(git_dir / "refs"));
    return {};
  }
  // HEAD names its branch as "ref: refs/heads/<name>"; a detached HEAD names none.
  auto head = read_regular_file_prefix(git_dir / "HEAD", 4096);
  if (!head || !head->bytes.starts_with("ref: ")) return {};
  const std::string_view name = without_line_end(std::string_view(head->bytes).substr(5));
  if (name.empty()) return {};
  return refuse_irregular(common / std::string(name));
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
// libgit2 opens are looked at first (check_git_files).
Result<Repo> discover(const std::filesystem::path& folder) {
  TRY_VOID(check_git_config_files());
  const fs::path git_dir = TRY(discover_git_dir(folder));
  TRY_VOID(check_git_dir(git_dir, GitRefs::Head));
  git_repository* repo = nullptr;
  const int rc = git_repository_open(&repo, git_dir.c_str());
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

Result<void> check_git_config_files() {
  ensure_libgit2();
  for (const fs::path& config : user_config_files()) TRY_VOID(refuse_irregular(config));
  return {};
}

Result<void> check_git_files(const fs::path& folder, GitRefs refs) {
  TRY_VOID(check_git_config_files());
  const auto git_dir = discover_git_dir(folder);
  return git_dir ? check_git_dir(*git_dir, refs) : Result<void>{};
}

Result<void> check_head_log(git_repository* repo) {
  const char* git_dir = repo ? git_repository_path(repo) : nullptr;
  if (!git_dir) return {};
  return refuse_irregular(fs::path(git_dir) / "logs" / "HEAD");
}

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
