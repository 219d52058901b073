/*
 * Tests the tree walk and ignore matching. IgnoreRules parses one file's gitignore-style patterns,
 * walk_tree calls back with each entry it yields under a root, and IgnoreMatcher answers for a
 * single path what the walk would decide. .gitignore and the exclude file count only inside a git
 * repository, while .ignore counts everywhere and beats .gitignore. Links are reported, not
 * entered. The agreement test compares the two on every path of several trees, so a rule change
 * must be made on both sides.
 */
#include "store/walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// Collects the regular files and links the walk yields, as root-relative paths with forward
// slashes; folders never appear, so expected sets list files only.
std::set<std::string> walk_files(const fs::path& root) {
  std::set<std::string> out;
  walk_tree(root, [&](const WalkEntry& e) {
    if (e.type == fs::file_type::regular || e.type == fs::file_type::symlink)
      out.insert(fs::relative(e.path, root).generic_string());
  });
  return out;
}

TEST(IgnoreRules, MatchesGitignoreSyntax) {
  IgnoreRules rules("/r", "# comment\nbuild/\n*.log\n!keep.log\n/top.txt\ndocs/**/*.md\n**/gen\n\\#hash\n");
  struct Case {
    const char* path;
    bool is_dir;
    IgnoreRules::Match expected;
  } cases[] = {
      {"/r/build", true, IgnoreRules::Match::Ignore},
      {"/r/build", false, IgnoreRules::Match::None},  // dir-only rule
      {"/r/a/b/x.log", false, IgnoreRules::Match::Ignore},
      {"/r/a/keep.log", false, IgnoreRules::Match::Whitelist},
      {"/r/top.txt", false, IgnoreRules::Match::Ignore},
      {"/r/sub/top.txt", false, IgnoreRules::Match::None},  // anchored
      {"/r/docs/a/b/c.md", false, IgnoreRules::Match::Ignore},
      {"/r/docs/c.md", false, IgnoreRules::Match::Ignore},
      {"/r/x/docs/c.md", false, IgnoreRules::Match::None},
      {"/r/deep/er/gen", true, IgnoreRules::Match::Ignore},
      {"/r/#hash", false, IgnoreRules::Match::Ignore},
      {"/r/src/main.rs", false, IgnoreRules::Match::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules.match(c.path, c.is_dir), c.expected) << c.path;
}

TEST(WalkTree, GitignoreAppliesOnlyInsideARepository) {
  // The same tree is walked without and with git init. Only in the repository do the .gitignore
  // rules drop build/ and *.gen.rs; the hidden folder is walked either way.
  for (bool repo : {false, true}) {
    TempDir dir;
    fs::path root = dir / "proj";
    write_text(root / ".gitignore", "build/\n*.gen.rs\n");
    write_text(root / "src/main.rs", "fn main() {}\n");
    write_text(root / "src/x.gen.rs", "");
    write_text(root / "build/out.rs", "");
    write_text(root / ".hidden/h.py", "");
    if (repo) test::git_init(root);
    auto files = walk_files(root);
    EXPECT_TRUE(files.count("src/main.rs"));
    EXPECT_TRUE(files.count(".hidden/h.py")) << "hidden entries are walked";
    EXPECT_EQ(files.count("build/out.rs"), repo ? 0u : 1u);
    EXPECT_EQ(files.count("src/x.gen.rs"), repo ? 0u : 1u);
  }
}

TEST(WalkTree, DotIgnoreAppliesEverywhereAndBeatsGitignore) {
  TempDir dir;
  fs::path root = dir / "proj";
  test::git_init(root);
  write_text(root / ".gitignore", "*.py\n");
  write_text(root / "sub/.ignore", "!keep.py\nskip.rs\n");
  write_text(root / "sub/keep.py", "");
  write_text(root / "sub/other.py", "");
  write_text(root / "sub/skip.rs", "");
  write_text(root / "skip.rs", "");
  auto files = walk_files(root);
  EXPECT_TRUE(files.count("sub/keep.py"));
  EXPECT_FALSE(files.count("sub/other.py"));
  EXPECT_FALSE(files.count("sub/skip.rs"));
  EXPECT_TRUE(files.count("skip.rs")) << ".ignore rules are relative to their folder";
}

TEST(WalkTree, ParentGitignoreAndExcludeApplyToASubfolderRoot) {
  TempDir dir;
  fs::path repo = dir / "repo";
  test::git_init(repo);
  write_text(repo / ".gitignore", "*.tmp.rs\n");
  write_text(repo / ".git/info/exclude", "secret/\n");
  write_text(repo / "app/a.tmp.rs", "");
  write_text(repo / "app/b.rs", "");
  write_text(repo / "app/secret/c.rs", "");
  auto files = walk_files(repo / "app");
  EXPECT_EQ(files, (std::set<std::string>{"b.rs"}));
}

// A linked worktree's `.git` is a file; git reads its exclude file from the
// repository's common git folder, and so do the walk and the matcher.
TEST(WalkTree, ALinkedWorktreeTakesTheRepositorysExcludeFile) {
  TempDir dir;
  const fs::path repo = fs::canonical(dir.path()) / "repo";
  test::git_init(repo);
  write_text(repo / "a.rs", "");
  test::git(repo, {"add", "a.rs"});
  test::git(repo, {"commit", "-q", "-m", "first"});
  const fs::path wt = repo.parent_path() / "wt";
  test::git(repo, {"worktree", "add", "-q", wt.string(), "-b", "feature"});
  // The exclude file is written in the main repository after the worktree exists; the worktree has
  // no info folder of its own.
  write_text(repo / ".git/info/exclude", "secret/\n");
  write_text(wt / "secret/c.rs", "");
  write_text(wt / "b.rs", "");
  // The worktree's .git is a regular file, so it is listed like any file, while secret/c.rs is
  // dropped by the main repository's exclude.
  EXPECT_EQ(walk_files(wt), (std::set<std::string>{".git", "a.rs", "b.rs"}));
  IgnoreMatcher matcher(wt);
  EXPECT_TRUE(matcher.ignored(wt / "secret/c.rs", false));
  EXPECT_FALSE(matcher.ignored(wt / "b.rs", false));
  EXPECT_TRUE(matcher.rules_file(repo / ".git/info/exclude"));
  EXPECT_FALSE(matcher.rules_file(wt / ".git/info/exclude")) << "not git's: .git is a file";
  EXPECT_TRUE(matcher.rules_file(wt / ".git"));
}

// Both the folder link and the file link come out typed as symlink, and the linked folder's
// contents are never yielded. The first entry is the root itself, at depth 0.
TEST(WalkTree, LinksAreReportedNotFollowed) {
  TempDir dir;
  fs::path root = dir / "proj";
  write_text(root / "real/a.rs", "");
  fs::create_directory_symlink(root / "real", root / "linkdir");
  fs::create_symlink(root / "real/a.rs", root / "link.rs");
  std::vector<WalkEntry> entries;
  walk_tree(root, [&](const WalkEntry& e) { entries.push_back(e); });
  auto find = [&](const std::string& rel) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const WalkEntry& e) { return e.path == root / rel; });
  };
  ASSERT_NE(find("linkdir"), entries.end());
  EXPECT_EQ(find("linkdir")->type, fs::file_type::symlink);
  EXPECT_EQ(find("linkdir/a.rs"), entries.end()) << "a linked folder is not entered";
  EXPECT_EQ(find("link.rs")->type, fs::file_type::symlink);
  EXPECT_EQ(entries.front().path, root);
  EXPECT_EQ(entries.front().depth, 0u);
}

// Every path below the root, folders included, whether the walk yields it or not.
std::vector<std::pair<fs::path, bool>> every_path(const fs::path& root) {
  std::vector<std::pair<fs::path, bool>> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // .git is skipped and not entered, so git's own files are left out of the comparison.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // A link to a folder counts as a non-folder, matching the walk, which does not enter it.
    out.push_back({it->path(), it->is_directory() && !it->is_symlink()});
  }
  return out;
}

// The matcher answers for one path what the walk decides for the whole tree.
TEST(IgnoreMatcher, AgreesWithTheWalkOnEveryPath) {
  struct Tree {
    const char* name;
    bool repo;
    std::vector<std::pair<const char*, const char*>> files;  // path, text
  } trees[] = {
      {"gitignore in a repository", true,
       {{".gitignore", "build/\n*.log\n!keep.log\n/top.env\n"}, {"build/out.rs", ""},
        {"src/a.log", ""}, {"src/keep.log", ""}, {"top.env", ""}, {"src/top.env", ""},
        {"src/main.rs", ""}}},
      {"gitignore outside a repository", false,
       {{".gitignore", "*.rs\n"}, {"src/main.rs", ""}, {".ignore", "*.tmp.py\n"}, {"x.tmp.py", ""}}},
      {"nested files and a whitelisted name under an ignored folder", true,
       {{".gitignore", "secret/\n*.py\n"}, {"sub/.gitignore", "!ok.py\n"}, {"sub/ok.py", ""},
        {"sub/no.py", ""}, {"secret/.gitignore", "!*\n"}, {"secret/k.rs", ""},
        {"sub/.ignore", "skip.rs\n"}, {"sub/skip.rs", ""}, {"skip.rs", ""}}},
      {"exclude file", true, {{".git/info/exclude", "*.env\n"}, {"a.env", ""}, {"d/b.env", ""}, {"d/c.rs", ""}}},
  };
  // For each tree the walked set is taken first. The matcher must then call ignored exactly the
  // paths the walk did not yield, including those inside an ignored folder, such as secret/k.rs
  // despite secret/.gitignore's !*.
  for (const auto& tree : trees) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "proj";
    if (tree.repo) test::git_init(root);
    for (const auto& [path, text] : tree.files) write_text(root / path, text);
    std::set<fs::path> walked;
    walk_tree(root, [&](const WalkEntry& e) { walked.insert(e.path); });
    IgnoreMatcher matcher(root);
    for (const auto& [path, is_dir] : every_path(root))
      EXPECT_EQ(matcher.ignored(path, is_dir), walked.count(path) == 0) << tree.name << ": " << path;
  }
}

TEST(IgnoreMatcher, AnEditedIgnoreFileCountsAtTheNextQuestion) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  test::git_init(root);
  // The matcher is built before any rules file exists and is never rebuilt, so each later question
  // must notice files that were added, changed or removed.
  IgnoreMatcher matcher(root);
  EXPECT_FALSE(matcher.ignored(root / ".env", false));
  write_text(root / ".gitignore", ".env\n");
  EXPECT_TRUE(matcher.ignored(root / ".env", false));
  write_text(root / ".gitignore", ".log\n");  // the same size: its times tell
  EXPECT_FALSE(matcher.ignored(root / ".env", false));
  write_text(root / "deep/er/.ignore", "*.rs\n");
  EXPECT_TRUE(matcher.ignored(root / "deep/er/x.rs", false));
  fs::remove(root / "deep/er/.ignore");
  EXPECT_FALSE(matcher.ignored(root / "deep/er/x.rs", false));
  // Neither the root itself nor a path above the root counts as ignored.
  EXPECT_FALSE(matcher.ignored(root, true));
  EXPECT_FALSE(matcher.ignored(dir.path().parent_path() / "elsewhere.log", false));
}

TEST(IgnoreMatcher, KnowsWhichFilesTheWalkReadsForItsRules) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "proj";
  fs::create_directories(root);
  IgnoreMatcher matcher(root);
  // Outside a repository only .ignore files hold rules, but .git still counts, since its
  // appearance changes which rules apply.
  EXPECT_TRUE(matcher.rules_file(root / ".ignore"));
  EXPECT_FALSE(matcher.rules_file(root / ".gitignore")) << "read only inside a repository";
  EXPECT_TRUE(matcher.rules_file(root / ".git")) << "a repository made here brings the git rules in";

  test::git_init(root);
  write_text(root / ".gitignore", "built/\n");
  for (const char* rel : {".gitignore", "src/deep/.gitignore", ".ignore", "src/.ignore", ".git/info/exclude", ".git"})
    EXPECT_TRUE(matcher.rules_file(root / rel)) << rel;
  // After git init, a rules file under an ignored folder (built/), a look-alike name, other git
  // files and a nested repository's git files do not count.
  for (const char* rel : {"built/.gitignore", "built/x/.ignore", "src/gitignore", "src/.gitignore.bak",
                          ".git/info/attributes", "sub/.git/info/exclude", "sub/.git"})
    EXPECT_FALSE(matcher.rules_file(root / rel)) << rel;
  EXPECT_FALSE(matcher.rules_file(root)) << "the root itself";
  EXPECT_FALSE(matcher.rules_file(root.parent_path() / ".gitignore")) << "above the root";
}

}  // namespace
}  // namespace tavrin::store
