#include "store/git.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::git;
using test::git_init;
using test::TempDir;
using test::write_text;

void commit(const fs::path& repo, const std::string& message) {
  write_text(repo / "file.txt", message + "\n");
  git(repo, {"add", "file.txt"});
  git(repo, {"commit", "-q", "--allow-empty-message", "-m", message});
}

TEST(GitFacts, NoRepositoryIsLibgit2sError) {
  TempDir dir;
  auto branch = current_branch(dir.path());
  ASSERT_FALSE(branch);
  EXPECT_THAT(branch.error().message(), HasSubstr("class=Repository (6); code=NotFound (-3)"));
  EXPECT_FALSE(last_commit_message(dir.path()));
}

TEST(GitFacts, RepositoryWithoutCommitsFails) {
  TempDir dir;
  git_init(dir.path());
  auto branch = current_branch(dir.path());
  ASSERT_FALSE(branch);
  EXPECT_THAT(branch.error().message(), HasSubstr("code=UnbornBranch (-9)"));
  EXPECT_FALSE(last_commit_message(dir.path()));
}

TEST(GitFacts, BranchAndSummaryFromAnyFolderInside) {
  TempDir dir;
  git_init(dir.path());
  fs::create_directories(dir / "src" / "deep");
  commit(dir.path(), "Initial commit");
  for (const fs::path& at : {dir.path(), dir / "src" / "deep"}) {
    EXPECT_EQ(current_branch(at).value(), "main") << at;
    EXPECT_EQ(last_commit_message(at).value(), "Initial commit") << at;
  }
  git(dir.path(), {"checkout", "-q", "-b", "feature/login"});
  EXPECT_EQ(current_branch(dir.path()).value(), "feature/login");
  git(dir.path(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(current_branch(dir.path()).value(), "HEAD");
  EXPECT_EQ(last_commit_message(dir.path()).value(), "Initial commit");
}

TEST(GitFacts, SummaryIsTheFirstParagraphOnOneLine) {
  struct Case {
    std::string message;
    std::string summary;
  };
  TempDir dir;
  git_init(dir.path());
  for (const Case& c : std::vector<Case>{
           {"Subject line\n\nBody text\nmore body", "Subject line"},
           {"first line\nsecond line\n\nbody", "first line second line"},
           {"Ünïcode sübject ✓", "Ünïcode sübject ✓"},
           {"", ""}}) {
    commit(dir.path(), c.message.empty() ? "" : c.message);
    EXPECT_EQ(last_commit_message(dir.path()).value(), c.summary) << c.message;
  }
}

// A linked worktree: `.git` is a file naming its own git folder inside the
// repository's, which holds HEAD while the common one holds the branches.
TEST(GitFacts, ALinkedWorktreeHasItsOwnHeadAndFolders) {
  TempDir dir;
  const fs::path repo = fs::canonical(dir.path()) / "repo";
  git_init(repo);
  commit(repo, "on main");
  const fs::path wt = repo.parent_path() / "wt";
  git(repo, {"worktree", "add", "-q", wt.string(), "-b", "feature"});
  commit(wt, "on feature");
  fs::create_directories(wt / "src");
  for (const fs::path& at : {wt, wt / "src"}) {
    EXPECT_EQ(current_branch(at).value(), "feature") << at;
    EXPECT_EQ(last_commit_message(at).value(), "on feature") << at;
    EXPECT_EQ(git_folders(at), (GitFolders{repo / ".git/worktrees/wt", repo / ".git"})) << at;
  }
  EXPECT_EQ(current_branch(repo).value(), "main");
  EXPECT_EQ(last_commit_message(repo).value(), "on main");
  EXPECT_EQ(git_folders(repo), (GitFolders{repo / ".git", repo / ".git"}));
  fs::create_directories(repo / "sub");
  EXPECT_EQ(git_folders(repo / "sub"), (GitFolders{repo / ".git", repo / ".git"}));
  EXPECT_EQ(git_folders(dir / "elsewhere"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::store
