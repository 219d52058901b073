// A sequential directory walker that honours ignore files the way git does.
//
// Entries come in the file system's enumeration order, depth first, the root
// first. Symbolic links are reported, never followed; hidden entries are
// included. `.gitignore` files (in the tree and in parent folders up to the
// repository's top), the repository's info/exclude and the user's global git
// excludes apply only when the root lies inside a git repository; `.ignore`
// files apply everywhere. A folder that is ignored is not entered.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tavrin::store {

struct WalkEntry {
  std::filesystem::path path;  // the root joined with the entry's relative path
  std::filesystem::file_type type = std::filesystem::file_type::none;  // links not followed
  std::error_code error;       // set when the entry could not be read
  size_t depth = 0;            // 0 for the root
};

// Calls `visit` for every entry that is not ignored.
void walk_tree(const std::filesystem::path& root, const std::function<void(const WalkEntry&)>& visit);

// One ignore file's rules, matched against paths relative to its folder.
class IgnoreRules {
 public:
  // Parses gitignore syntax; `base` is the folder the patterns are relative to.
  IgnoreRules(std::filesystem::path base, const std::string& text);
  IgnoreRules(IgnoreRules&&) noexcept;
  IgnoreRules& operator=(IgnoreRules&&) noexcept;
  ~IgnoreRules();
  enum class Match { None, Ignore, Whitelist };
  // The last rule that matches `path` (absolute, inside base) decides.
  Match match(const std::filesystem::path& path, bool is_dir) const;
  const std::filesystem::path& base() const { return base_; }
  bool empty() const;

 private:
  struct Rule;
  std::filesystem::path base_;
  std::vector<Rule> rules_;
};

// Whether walk_tree(root) leaves a path out, asked for one path at a time (the
// watch daemon asks it of every change it sees). It reads the same ignore files
// as the walk and keeps them parsed; a file is read again once its size, times
// or inode change, so an edited .gitignore counts from the next question on.
class IgnoreMatcher {
 public:
  explicit IgnoreMatcher(std::filesystem::path root);
  IgnoreMatcher(const IgnoreMatcher&) = delete;
  IgnoreMatcher& operator=(const IgnoreMatcher&) = delete;
  ~IgnoreMatcher();
  // True when `path`, or a folder between the root and it, is ignored. A path
  // that is not below the root is never ignored here.
  bool ignored(const std::filesystem::path& path, bool is_dir);
  // Whether a change of `path` (below the root) may change what the walk takes:
  // it is an ignore file the walk reads (a `.ignore`, inside a repository a
  // `.gitignore`, in the root or a folder the walk enters; the repository's
  // `info/exclude`, outside the root for a linked worktree), or the root's own
  // `.git`, whose presence decides whether the git rules apply at all.
  bool rules_file(const std::filesystem::path& path);

 private:
  struct Cached;
  const IgnoreRules* rules_of(const std::filesystem::path& base, const std::filesystem::path& file);
  const std::filesystem::path& exclude_file(const std::filesystem::path& git_top);
  std::filesystem::path root_;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> exclude_;  // git top, its exclude file
  std::optional<std::filesystem::path> global_excludes_;
  std::map<std::filesystem::path, std::unique_ptr<Cached>> cache_;
};

}  // namespace tavrin::store
