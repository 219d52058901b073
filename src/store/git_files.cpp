#include "store/git_files.h"

#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "store/git_config_includes.h"

namespace tavrin::store {

namespace fs = std::filesystem;

namespace {

// libgit2 reads an included file at most this deep below the file it opened first
// (the first is at depth 0), and reads the includes of none at the last depth.
constexpr int kIncludeDepth = 10;
// Of a configuration file, the part whose includes are looked at: more than any
// hand-written configuration holds.
constexpr size_t kConfigBytes = 1 << 20;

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

// Where libgit2 looks for the user's own configuration, and takes an include's
// "~/" from: the first folder of its global search path ($HOME unless set otherwise).
std::optional<fs::path> global_folder() {
  git_buf found = GIT_BUF_INIT;
  std::optional<fs::path> folder;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, &found) == 0 && found.ptr) {
    const std::string_view paths(found.ptr, found.size);
    if (const std::string_view first = paths.substr(0, paths.find(GIT_PATH_LIST_SEPARATOR)); !first.empty())
      folder = fs::path(first);
  }
  git_buf_dispose(&found);
  return folder;
}

// A configuration file and what it includes, `depth` below the file libgit2 opened first.
Result<void> refuse_irregular_config(const fs::path& file, int depth = 0) {
  TRY_VOID(refuse_irregular(file));
  if (depth >= kIncludeDepth) return {};
  auto text = read_regular_file_prefix(file, kConfigBytes);
  if (!text) return {};
  for (const fs::path& included : config_includes(text->bytes, file, global_folder()))
    TRY_VOID(refuse_irregular_config(included, depth + 1));
  return {};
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

}  // namespace

void ensure_libgit2() {
  [[maybe_unused]] static const int initialised = git_libgit2_init();
}

Result<void> check_git_config_files() {
  ensure_libgit2();
  for (const fs::path& config : user_config_files()) TRY_VOID(refuse_irregular_config(config));
  return {};
}

Result<void> check_git_dir(const fs::path& git_dir, GitRefs refs) {
  const fs::path common = linked_folder(git_dir, "commondir").value_or(git_dir);
  for (const fs::path& file :
       {git_dir / "HEAD", git_dir / "commondir", git_dir / "gitdir", common / "packed-refs"})
    TRY_VOID(refuse_irregular(file));
  for (const fs::path& config : {common / "config", git_dir / "config.worktree"})
    TRY_VOID(refuse_irregular_config(config));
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

Result<void> check_head_commit(git_repository* repo) {
  git_oid head;
  const char* common = repo ? git_repository_commondir(repo) : nullptr;
  if (!common || git_reference_name_to_id(&head, repo, "HEAD") != 0) return {};
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &head);
  const fs::path objects = fs::path(common) / "objects";
  TRY_VOID(refuse_irregular(objects / "info" / "alternates"));
  return refuse_irregular(objects / std::string(hex, 2) / std::string(hex + 2));
}

Result<void> check_head_log(git_repository* repo) {
  const char* git_dir = repo ? git_repository_path(repo) : nullptr;
  if (!git_dir) return {};
  return refuse_irregular(fs::path(git_dir) / "logs" / "HEAD");
}

}  // namespace tavrin::store
