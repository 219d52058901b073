#include "store/walker.h"

#include <git2.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "common/fs.h"
#include "common/utf8.h"
#include "store/git.h"
#include "store/utils.h"

namespace tavrin::store {

namespace fs = std::filesystem;

struct IgnoreRules::Rule {
  std::unique_ptr<RE2> regex;
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the whole relative path, not the name
};

namespace {

// Translates one gitignore glob into an RE2 pattern (linear-time matching).
std::string glob_to_regex(const std::string& glob) {
  std::string out;
  size_t i = 0;
  const size_t n = glob.size();
  while (i < n) {
    char c = glob[i];
    if (c == '*') {
      bool at_segment_start = i == 0 || glob[i - 1] == '/';
      if (i + 1 < n && glob[i + 1] == '*' && at_segment_start &&
          (i + 2 == n || glob[i + 2] == '/')) {
        if (i + 2 == n) {
          out += ".*";  // trailing "**": everything inside
          i += 2;
        } else {
          out += "(?:.*/)?";  // "**/": zero or more folders
          i += 3;
        }
        continue;
      }
      while (i < n && glob[i] == '*') ++i;
      out += "[^/]*";
      continue;
    }
    if (c == '?') {
      out += "[^/]";
      ++i;
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      if (j < n && (glob[j] == '!' || glob[j] == '^')) ++j;
      if (j < n && glob[j] == ']') ++j;
      while (j < n && glob[j] != ']') ++j;
      if (j < n) {
        std::string cls = "[";
        size_t k = i + 1;
        if (glob[k] == '!' || glob[k] == '^') {
          cls += '^';
          ++k;
        }
        for (; k < j; ++k) {
          if (glob[k] == '\\' || glob[k] == '[' || glob[k] == ']') cls += '\\';
          cls += glob[k];
        }
        out += cls + "]";
        i = j + 1;
        continue;
      }
    }
    if (c == '\\' && i + 1 < n) {
      ++i;
      c = glob[i];
    }
    out += RE2::QuoteMeta(std::string(1, c));
    ++i;
  }
  return out;
}

std::string relative_text(const fs::path& path, const fs::path& base) {
  std::string p = path.generic_string();
  std::string b = base.generic_string();
  if (p.size() > b.size() && p.compare(0, b.size(), b) == 0) {
    size_t start = b.size();
    if (p[start] == '/') ++start;
    else if (!b.empty() && b.back() != '/') return p;
    return p.substr(start);
  }
  return p;
}

// An ignore file's text; none when there is none or it cannot be read.
std::optional<std::string> read_ignore_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) {
    warn_if_not_regular("tavrin::walker", path);
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

IgnoreRules::IgnoreRules(fs::path base, const std::string& text) : base_(std::move(base)) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing spaces are dropped unless escaped.
    while (!line.empty() && line.back() == ' ' &&
           !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Rule rule;
    if (line[0] == '!') {
      rule.negated = true;
      line.erase(0, 1);
    } else if (line[0] == '\\' && line.size() > 1 && (line[1] == '!' || line[1] == '#')) {
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    rule.anchored = line.find('/') != std::string::npos;
    if (line[0] == '/') line.erase(0, 1);
    if (line.rfind("**/", 0) == 0 && line.find('/', 3) == std::string::npos) {
      // "**/name" matches the name at any depth, like an unanchored pattern.
      line.erase(0, 3);
      rule.anchored = line.find('/') != std::string::npos;
    }
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingLatin1);  // paths are bytes
    rule.regex = std::make_unique<RE2>(glob_to_regex(line), options);
    if (!rule.regex->ok()) continue;
    rules_.push_back(std::move(rule));
  }
}

IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;
IgnoreRules::~IgnoreRules() = default;

bool IgnoreRules::empty() const { return rules_.empty(); }

IgnoreRules::Match IgnoreRules::match(const fs::path& path, bool is_dir) const {
  std::string rel = relative_text(path, base_);
  std::string name = path.filename().string();
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    const std::string& subject = it->anchored ? rel : name;
    if (RE2::FullMatch(subject, *it->regex)) return it->negated ? Match::Whitelist : Match::Ignore;
  }
  return Match::None;
}

namespace {

// The ignore rules in force in one folder, with precedence from low to high.
struct IgnoreStack {
  std::vector<const IgnoreRules*> git;     // global, exclude, .gitignore shallow to deep
  std::vector<const IgnoreRules*> ignore;  // .ignore shallow to deep

  bool ignored(const fs::path& path, bool is_dir) const {
    for (auto list : {&ignore, &git}) {
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        auto m = (*it)->match(path, is_dir);
        if (m == IgnoreRules::Match::Ignore) return true;
        if (m == IgnoreRules::Match::Whitelist) return false;
      }
    }
    return false;
  }
};

std::optional<fs::path> find_git_top(const fs::path& root) {
  for (fs::path dir = root;; dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir / ".git", ec)) return dir;
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

std::optional<fs::path> global_excludes_file() {
  // A configuration that cannot be read is told where it is read.
  auto configured = read_git_config<std::optional<fs::path>>([](git_config* config) {
    std::optional<fs::path> file;
    git_buf buf = GIT_BUF_INIT;
    if (git_config_get_path(&buf, config, "core.excludesfile") == 0) file = fs::path(buf.ptr);
    git_buf_dispose(&buf);
    return file;
  });
  if (configured && *configured) return *configured;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "git" / "ignore";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "git" / "ignore";
  return std::nullopt;
}

// The repository's own ignore file, `info/exclude` in the git folder that every
// checkout shares: in the top's `.git` folder, or, where `.git` is a file naming
// a git folder elsewhere (a linked worktree), in the folder git finds from it.
fs::path exclude_file_of(const fs::path& git_top) {
  const fs::path dot_git = git_top / ".git";
  std::error_code ec;
  if (fs::symlink_status(dot_git, ec).type() != fs::file_type::directory)
    if (auto git = git_folders(git_top)) return git->common / "info" / "exclude";
  return dot_git / "info" / "exclude";
}

// One ignore file that may apply, and whether it joins the git rules or the .ignore rules.
struct IgnoreFile {
  bool git;
  fs::path base;  // the folder its patterns are relative to
  fs::path file;
};

// The ignore files in force at `root` before its own, lowest precedence first:
// the global excludes and the repository's exclude file, then those of the
// parent folders, outermost first.
// `exclude` is the repository's exclude file (exclude_file_of the top).
std::vector<IgnoreFile> ignore_files_above(const fs::path& root, const std::optional<fs::path>& git_top,
                                           const fs::path& exclude,
                                           const std::optional<fs::path>& global_excludes) {
  std::vector<IgnoreFile> files;
  if (git_top) {
    if (global_excludes) files.push_back({true, *git_top, *global_excludes});
    files.push_back({true, *git_top, exclude});
  }
  std::vector<fs::path> parents;
  for (fs::path dir = root.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    parents.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    if (git_top && it->string().size() >= git_top->string().size())
      files.push_back({true, *it, *it / ".gitignore"});
    files.push_back({false, *it, *it / ".ignore"});
  }
  return files;
}

// The ignore files a folder itself holds.
std::vector<IgnoreFile> ignore_files_in(const fs::path& dir, const std::optional<fs::path>& git_top) {
  std::vector<IgnoreFile> files;
  if (git_top) files.push_back({true, dir, dir / ".gitignore"});
  files.push_back({false, dir, dir / ".ignore"});
  return files;
}

class Walker {
 public:
  Walker(const fs::path& root, const std::function<void(const WalkEntry&)>& visit)
      : root_(root), visit_(visit) {}

  void run() {
    IgnoreStack stack;
    git_top_ = find_git_top(root_);
    const auto global = git_top_ ? global_excludes_file() : std::nullopt;
    const fs::path exclude = git_top_ ? exclude_file_of(*git_top_) : fs::path();
    for (const auto& f : ignore_files_above(root_, git_top_, exclude, global))
      add(f.git ? stack.git : stack.ignore, f.base, f.file);
    std::error_code ec;
    auto status = fs::symlink_status(root_, ec);
    WalkEntry root_entry{root_, status.type(), ec, 0};
    visit_(root_entry);
    if (!ec && status.type() == fs::file_type::directory) walk_dir(root_, 1, stack);
  }

 private:
  void add(std::vector<const IgnoreRules*>& list, const fs::path& base, const fs::path& file) {
    auto text = read_ignore_file(file);
    if (!text) return;
    owned_.push_back(std::make_unique<IgnoreRules>(base, *text));
    if (!owned_.back()->empty()) list.push_back(owned_.back().get());
  }

  void walk_dir(const fs::path& dir, size_t depth, IgnoreStack stack) {
    for (const auto& f : ignore_files_in(dir, git_top_))
      add(f.git ? stack.git : stack.ignore, f.base, f.file);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      visit_(WalkEntry{dir, fs::file_type::none, ec, depth});
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        visit_(WalkEntry{dir, fs::file_type::none, ec, depth});
        break;
      }
      const fs::path& path = it->path();
      std::error_code type_ec;
      auto type = it->symlink_status(type_ec).type();
      bool is_dir = type == fs::file_type::directory;
      if (stack.ignored(path, is_dir)) continue;
      visit_(WalkEntry{path, type, type_ec, depth});
      if (is_dir && !type_ec) walk_dir(path, depth + 1, stack);
    }
  }

  fs::path root_;
  const std::function<void(const WalkEntry&)>& visit_;
  std::optional<fs::path> git_top_;
  std::vector<std::unique_ptr<IgnoreRules>> owned_;
};

}  // namespace

void walk_tree(const fs::path& root, const std::function<void(const WalkEntry&)>& visit) {
  Walker(root, visit).run();
}

// ---------------------------------------------------------------------------
// IgnoreMatcher

struct IgnoreMatcher::Cached {
  struct stat stamp {};
  std::unique_ptr<IgnoreRules> rules;  // null when the file holds no rule
};

IgnoreMatcher::IgnoreMatcher(fs::path root) : root_(std::move(root)) {
  if (find_git_top(root_)) global_excludes_ = global_excludes_file();
}
IgnoreMatcher::~IgnoreMatcher() = default;

namespace {
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
}  // namespace

const IgnoreRules* IgnoreMatcher::rules_of(const fs::path& base, const fs::path& file) {
  struct stat now {};
  if (::stat(file.c_str(), &now) != 0) {
    cache_.erase(file);
    return nullptr;
  }
  auto& slot = cache_[file];
  if (slot && same_file_state(slot->stamp, now)) return slot->rules.get();
  slot = std::make_unique<Cached>();
  slot->stamp = now;
  if (auto text = read_ignore_file(file)) {
    auto rules = std::make_unique<IgnoreRules>(base, *text);
    if (!rules->empty()) slot->rules = std::move(rules);
  }
  return slot->rules.get();
}

bool IgnoreMatcher::rules_file(const fs::path& path) {
  // Asked of every change: the name alone answers for almost all of them.
  const fs::path name = path.filename();
  if (name != ".ignore" && name != ".gitignore" && name != "exclude" && name != ".git") return false;
  const fs::path rel = path.lexically_relative(root_);
  // A linked worktree's exclude file lies outside it, in the repository's common git folder.
  if (name == "exclude") {
    const auto git_top = find_git_top(root_);
    return git_top && path == exclude_file(*git_top);
  }
  if (rel.empty() || rel == "." || *rel.begin() == "..") return false;
  if (rel == ".git") {
    exclude_.reset();  // it may name another git folder now
    return true;
  }
  const auto git_top = find_git_top(root_);
  if (name != ".ignore" && !(git_top && name == ".gitignore")) return false;
  const fs::path folder = path.parent_path();
  return folder == root_ || !ignored(folder, /*is_dir=*/true);
}

const fs::path& IgnoreMatcher::exclude_file(const fs::path& git_top) {
  // Asked of every change: a worktree's git folder is looked up once, not per change.
  if (!exclude_ || exclude_->first != git_top) exclude_.emplace(git_top, exclude_file_of(git_top));
  return exclude_->second;
}

bool IgnoreMatcher::ignored(const fs::path& path, bool is_dir) {
  fs::path rel = path.lexically_relative(root_);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return false;
  // Looked up each time: a repository made while the daemon runs brings its rules in.
  const auto git_top = find_git_top(root_);
  IgnoreStack stack;
  auto add = [&](const IgnoreFile& f) {
    if (const IgnoreRules* rules = rules_of(f.base, f.file))
      (f.git ? stack.git : stack.ignore).push_back(rules);
  };
  const fs::path exclude = git_top ? exclude_file(*git_top) : fs::path();
  for (const auto& f :
       ignore_files_above(root_, git_top, exclude, git_top ? global_excludes_ : std::nullopt))
    add(f);
  // Each folder on the way down as the walk meets it: an ignored folder is never entered.
  fs::path dir = root_;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    for (const auto& f : ignore_files_in(dir, git_top)) add(f);
    fs::path child = dir / *it;
    const bool last = std::next(it) == rel.end();
    if (stack.ignored(child, last ? is_dir : true)) return true;
    dir = std::move(child);
  }
  return false;
}

}  // namespace tavrin::store
