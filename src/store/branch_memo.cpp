#include "store/branch_memo.h"

#include <git2.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "store/git.h"

namespace tavrin::store {

namespace fs = std::filesystem;

// The stamps of one look, and what the look found on the way.
struct BranchMemo::Look {
  PathStamps stamps;
  std::optional<fs::path> git_dir;      // none: no folder on the way holds a `.git` or a HEAD
  std::optional<fs::path> branch_file;  // the branch file HEAD names, when it names one
  std::vector<fs::path> configs;        // every configuration file stamped
};

namespace {

constexpr size_t kSmallFileBytes = 4096;
using Kind = FileStamp::Kind;

// The configuration files libgit2 reads beside a repository's own: the file of each
// level in each folder of that level's search path, as libgit2 names them.
std::vector<fs::path> user_config_files() {
  static const bool initialised = (git_libgit2_init(), true);
  (void)initialised;
  static constexpr std::pair<int, const char*> kLevels[] = {
      {GIT_CONFIG_LEVEL_PROGRAMDATA, "config"},
      {GIT_CONFIG_LEVEL_SYSTEM, "gitconfig"},
      {GIT_CONFIG_LEVEL_XDG, "config"},
      {GIT_CONFIG_LEVEL_GLOBAL, ".gitconfig"}};
  std::vector<fs::path> files;
  for (const auto& [level, name] : kLevels) {
    git_buf folders = GIT_BUF_INIT;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &folders) == 0 && folders.ptr) {
      std::string_view rest(folders.ptr);
      while (!rest.empty()) {
        const size_t end = rest.find(GIT_PATH_LIST_SEPARATOR);
        const std::string_view folder = rest.substr(0, end);
        if (!folder.empty()) files.push_back(fs::path(std::string(folder)) / name);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      }
    }
    git_buf_dispose(&folders);
  }
  return files;
}

std::string_view without_trailing_space(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// The branch HEAD names ("refs/heads/main"), read as libgit2 reads a symbolic ref:
// after "ref: ", trailing white space dropped. None for a detached HEAD.
Result<std::optional<std::string>> read_head_ref(const fs::path& head) {
  const FilePrefix text = TRY(read_regular_file_prefix(head, kSmallFileBytes));
  constexpr std::string_view kSymbolic = "ref: ";
  if (!text.whole) return fail("HEAD is longer than a ref");
  std::string_view content = without_trailing_space(text.bytes);
  if (!content.starts_with(kSymbolic)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(content.substr(kSymbolic.size())));
}

// Whether the file at `path` holds `word` in any case; a file that cannot be read
// whole (1 MiB at most) counts as holding it, and nothing at the path as not.
bool mentions(const fs::path& path, std::string_view word) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return false;
  auto text = read_regular_file_prefix(path, size_t{1} << 20);
  if (!text || !text->whole) return true;
  std::string lower = std::move(text->bytes);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(word) != std::string::npos;
}

}  // namespace

std::optional<BranchMemo::Look> BranchMemo::look(const fs::path& folder, Timestamp now) {
  Look out;
  auto stamp = [&](const fs::path& path, FollowLinks follow, std::initializer_list<Kind> kinds) {
    return out.stamps.add(path, follow) &&
           std::find(kinds.begin(), kinds.end(), out.stamps.last().kind) != kinds.end();
  };
  std::error_code ec;
  fs::path level = fs::absolute(folder, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (!level.has_filename() && level != level.root_path()) level = level.parent_path();
  for (;;) {
    const bool top = level == level.root_path();
    if (!top && !stamp(level, FollowLinks::No, {Kind::Folder})) return std::nullopt;
    if (!stamp(level / ".git", FollowLinks::Yes, {Kind::Folder, Kind::Absent})) return std::nullopt;
    if (out.stamps.last().kind == Kind::Folder) break;
    if (!stamp(level / "HEAD", FollowLinks::Yes, {Kind::Absent})) return std::nullopt;
    if (top) return out;
    level = level.parent_path();
  }

  const fs::path git = level / ".git";
  out.git_dir = git;
  constexpr auto kFile = FollowLinks::Yes;
  if (!stamp(git / "commondir", kFile, {Kind::Absent}) ||
      !stamp(git / "objects", kFile, {Kind::Folder}) || !stamp(git / "refs", kFile, {Kind::Folder}) ||
      !stamp(git / "packed-refs", kFile, {Kind::File, Kind::Absent}))
    return std::nullopt;
  out.configs = user_config_files();
  out.configs.push_back(git / "config");
  out.configs.push_back(git / "config.worktree");
  for (const fs::path& config : out.configs)
    if (!stamp(config, kFile, {Kind::File, Kind::Absent})) return std::nullopt;
  if (!stamp(git / "HEAD", kFile, {Kind::File})) return std::nullopt;

  const FileStamp head = out.stamps.last();
  std::optional<std::string> ref;
  {
    std::lock_guard lock(mu_);
    if (head_ref_ && head_ref_->head == head) {
      ref = head_ref_->ref;
    } else {
      auto read = read_head_ref(git / "HEAD");
      if (!read) return std::nullopt;
      ref = *read;
      head_ref_.reset();
      if (head.settled_before(now)) head_ref_ = HeadRef{head, ref};
    }
  }
  if (ref) {
    out.branch_file = git / *ref;
    if (!stamp(*out.branch_file, kFile, {Kind::File, Kind::Absent})) return std::nullopt;
  }
  return out;
}

std::optional<std::string> BranchMemo::branch(const fs::path& folder) {
  const Timestamp now = now_utc();
  std::optional<Look> seen = look(folder, now);
  if (seen)
    if (auto kept = kept_.find(seen->stamps)) return *kept;

  auto read = current_branch(folder);
  const std::optional<std::string> answer = read ? std::optional(*read) : std::nullopt;
  if (!seen || !seen->stamps.settled_before(now)) return answer;
  // Without a repository on the way the answer is a failure, whatever libgit2 said of
  // it. With one, only an answer is kept, and only when nothing but the stamped files
  // gave it: a branch file that names another branch, or a configuration that
  // includes more files, depends on files no stamp covers.
  const bool keep =
      seen->git_dir
          ? answer && !(seen->branch_file && mentions(*seen->branch_file, "ref:")) &&
                std::none_of(seen->configs.begin(), seen->configs.end(),
                             [](const fs::path& config) { return mentions(config, "include"); })
          : !answer;
  if (keep) kept_.offer(std::move(seen->stamps), now, answer);
  return answer;
}

}  // namespace tavrin::store
