#include "store/git.h"

#include <git2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

void make_fifo(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::remove(path, ec);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// libgit2 opens a repository's files with a blocking open: a FIFO at one it would
// read is named before anything opens it, and the git facts fail with that.
TEST(GitFiles, AFifoWhereLibgit2WouldReadIsNamedBeforeItOpensIt) {
  struct Case {
    const char* at;  // below .git
    GitRefs refs;
  };
  const Case cases[] = {
      {"config", GitRefs::Head},
      {"packed-refs", GitRefs::Head},
      {"refs/heads/main", GitRefs::Head},  // the branch HEAD names
      {"refs/tags/v1", GitRefs::All},
  };
  for (const auto& c : cases) {
    TempDir dir;
    git_init(dir.path());
    commit(dir.path(), "Initial commit");
    const fs::path fifo = dir / ".git" / c.at;
    make_fifo(fifo);
    const std::string named = "Cannot open " + fifo.string() + ": not a regular file (a FIFO)";
    auto checked = check_git_files(dir.path(), c.refs);
    ASSERT_FALSE(checked) << c.at;
    EXPECT_EQ(checked.error().full(), named);
    if (c.refs == GitRefs::Head) {
      auto branch = current_branch(dir.path());
      ASSERT_FALSE(branch) << c.at;
      EXPECT_EQ(branch.error().full(), named);
      EXPECT_FALSE(last_commit_message(dir.path())) << c.at;
    } else {
      EXPECT_TRUE(check_git_files(dir.path(), GitRefs::Head)) << "the tags are read only when iterated";
    }
  }
}

// HEAD's log is read for the reflog alone: the repository opens, the log is refused.
TEST(GitFiles, HeadsLogIsLookedAtOnItsOwn) {
  TempDir dir;
  git_init(dir.path());
  commit(dir.path(), "Initial commit");
  const fs::path log = dir / ".git" / "logs" / "HEAD";
  make_fifo(log);
  EXPECT_TRUE(check_git_files(dir.path(), GitRefs::All));
  EXPECT_EQ(current_branch(dir.path()).value_or("?"), "main");
  git_repository* repo = nullptr;
  ASSERT_EQ(git_repository_open(&repo, (dir / ".git").c_str()), 0);
  auto checked = check_head_log(repo);
  git_repository_free(repo);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().full(), "Cannot open " + log.string() + ": not a regular file (a FIFO)");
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
