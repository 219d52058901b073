// A project that is a linked git worktree (`git worktree add ../wt -b feature`):
// its `.git` is a file, and HEAD, HEAD's log and the commit message live in a git
// folder of its own, the branches in the repository's common one, both outside
// the project. Its commits are recorded as a plain checkout's are; a commit made
// in the main worktree moves no HEAD of this project and is not recorded.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "commit_watch.h"
#include "store/database.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::read_text;
using test::Sandbox;
using test::wait_until;
using test::write_text;

class WatchWorktree : public test::CommitWatch {
 protected:
  void SetUp() override {
    repo = fs::canonical(sb.make_dir("repo"));
    test::git_init(repo);
    write_text(repo / "README.md", "hello\n");
    test::git(repo, {"add", "README.md"});
    test::git(repo, {"commit", "-q", "-m", "before the daemon"});
    wt = repo.parent_path() / "wt";
    test::git(repo, {"worktree", "add", "-q", wt.string(), "-b", "feature"});
    // The repository's exclude file, in the common git folder, applies to the worktree.
    write_text(repo / ".git/info/exclude", "secret/\n");
    write_text(wt / "secret/hidden.rs", "fn hidden() {}\n");
    fs::create_directories(wt / "src");
    start_watch(wt);
  }

  static std::string head(const fs::path& checkout) {
    return test::git(checkout, {"rev-parse", "HEAD"}).substr(0, 40);
  }

  fs::path repo, wt;
};

TEST_F(WatchWorktree, RecordsItsOwnCommitsAndNotTheMainWorktrees) {
  settle();
  // What the walk takes in a worktree: not its `.git` file, not what the
  // repository's exclude file leaves out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE file_path LIKE ?1", "%/marker1.rs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE file_path LIKE ?1", "%/.git"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE file_path LIKE ?1", "%/secret/%"), 0);
  EXPECT_EQ(commit_units(), 0);

  write_text(wt / "src/lib.rs", "fn lib() {}\n");
  test::git(wt, {"add", "src/lib.rs"});
  test::git(wt, {"commit", "-q", "-m", "in the worktree"});
  const std::string in_worktree = head(wt);
  ASSERT_TRUE(wait_until([&] { return units_of_commit(in_worktree) == 1; })) << daemon->out() << daemon->err();
  EXPECT_TRUE(wait_until([&] { return syncs_after_commit() > 0; })) << daemon->out();
  settle();
  EXPECT_EQ(commit_units(), 1) << daemon->out();
  await_sync_after_last_commit();

  // A commit in the main worktree moves `main`, a branch the worktree shares,
  // and no HEAD of this project: nothing is recorded or reported.
  const size_t reported = commits_reported();
  const size_t synced = syncs_after_commit();
  write_text(repo / "main.rs", "fn main() {}\n");
  test::git(repo, {"add", "main.rs"});
  test::git(repo, {"commit", "-q", "-m", "in the main worktree"});
  const std::string in_main = head(repo);
  settle();
  EXPECT_EQ(units_of_commit(in_main), 0) << daemon->out();
  EXPECT_EQ(commit_units(), 1) << daemon->out();
  EXPECT_EQ(commits_reported(), reported) << daemon->out();
  EXPECT_EQ(syncs_after_commit(), synced) << daemon->out();

  // The exclude file is watched where it lies: emptied, it lets the folder in.
  write_text(repo / ".git/info/exclude", "");
  EXPECT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM memory_units WHERE file_path LIKE ?1", "%/secret/%") == 2; }))
      << daemon->out() << daemon->err();

  // The worktree's own branch and its last commit, read as git reads them.
  auto status = sb.tavrin({"status"}, test::in_dir(wt));
  EXPECT_NE(status.out.find("feature"), std::string::npos) << status.out << status.err;
}

// Commit and leave in one go, with the daemon stopped while git runs, so that it
// looks only once HEAD has left the commit. The worktree cannot check out `main`
// (the main worktree has it): it goes back to its own branch.
TEST_F(WatchWorktree, ACommitLeftAtOnceIsRecorded) {
  settle();
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> before, after;  // around the commit
  } cases[] = {
      {"on a new branch", {{"checkout", "-q", "-b", "feat2"}}, {{"checkout", "-q", "feature"}}},
      {"on a branch deleted at once",
       {{"checkout", "-q", "-b", "tmp"}},
       {{"checkout", "-q", "feature"}, {"branch", "-q", "-D", "tmp"}}},
      {"on a detached HEAD", {{"checkout", "-q", "--detach"}}, {{"checkout", "-q", "feature"}}},
  };
  int64_t recorded = commit_units();
  for (const auto& c : cases) {
    ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
    for (const auto& args : c.before) test::git(wt, args);
    test::git(wt, {"commit", "-q", "--allow-empty", "-m", c.what});
    const std::string made = head(wt);
    for (const auto& args : c.after) test::git(wt, args);
    ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
    settle();
    EXPECT_EQ(units_of_commit(made), 1) << c.what << "\n" << daemon->out() << daemon->err();
    EXPECT_EQ(commit_units(), ++recorded) << c.what << "\n" << daemon->out();
  }
}

}  // namespace
}  // namespace tavrin
