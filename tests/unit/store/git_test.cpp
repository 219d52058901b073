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

}  // namespace
}  // namespace tavrin::store
