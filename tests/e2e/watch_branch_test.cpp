// Branch moves under `watch`: a branch created, moved or reset to a commit the
// daemon already knows is no commit, and a commit on a new branch still is, even
// one HEAD has already left when the daemon looks.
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

class WatchBranches : public test::CommitWatch {
 protected:
  void SetUp() override {
    root = sb.make_dir("proj");
    test::git_init(root);
    fs::create_directories(root / "src");
    write_text(root / "README.md", "hello\n");
    test::git(root, {"add", "README.md"});
    test::git(root, {"commit", "-q", "-m", "before the daemon"});
    start_watch(root);
  }

  std::string head() const { return test::git(root, {"rev-parse", "HEAD"}).substr(0, 40); }

  fs::path root;
};

TEST_F(WatchBranches, OnlyANewCommitIsReportedAsACommit) {
  const std::string main_branch = test::git(root, {"rev-parse", "--abbrev-ref", "HEAD"}).substr(0, 4) == "main"
                                      ? "main"
                                      : "master";
  settle();
  const size_t reported = commits_reported();
  const size_t synced = syncs_after_commit();

  // Branch events: none of them makes a commit.
  const struct {
    const char* what;
    std::vector<std::string> git;
  } branch_moves[] = {
      {"checkout -b", {"checkout", "-q", "-b", "feature"}},
      {"branch -f to HEAD", {"branch", "-f", "other", "HEAD"}},
  };
  for (const auto& move : branch_moves) {
    test::git(root, move.git);
    settle();
    EXPECT_EQ(commits_reported(), reported) << move.what << "\n" << daemon->out();
    EXPECT_EQ(syncs_after_commit(), synced) << move.what << "\n" << daemon->out();
  }

  // A commit on the new branch is still one, recorded once.
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "on feature"});
  const std::string on_feature = head();
  ASSERT_TRUE(wait_until([&] {
    return count("SELECT COUNT(*) FROM memory_units WHERE unit_type = 'git_commit' AND sha256 = ?1", on_feature) == 1;
  })) << daemon->out() << daemon->err();
  settle();
  EXPECT_GT(commits_reported(), reported) << daemon->out();
  EXPECT_TRUE(wait_until([&] { return syncs_after_commit() > synced; })) << daemon->out();
  await_sync_after_last_commit();
  const size_t after_commit = commits_reported();
  const size_t synced_after_commit = syncs_after_commit();

  // A fast-forward to that known commit, and a reset back to an older one, are not commits.
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> git;
  } later_moves[] = {
      {"fast-forward", {{"checkout", "-q", main_branch}, {"merge", "-q", "--ff-only", "feature"}}},
      {"reset to an older commit", {{"reset", "-q", "--hard", "HEAD~1"}}},
      {"branch -f to a known commit", {{"branch", "-f", "other", "feature"}}},
  };
  for (const auto& move : later_moves) {
    for (const auto& args : move.git) test::git(root, args);
    settle();
    EXPECT_EQ(commits_reported(), after_commit) << move.what << "\n" << daemon->out();
    EXPECT_EQ(syncs_after_commit(), synced_after_commit) << move.what << "\n" << daemon->out();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE unit_type = ?1", "git_commit"), 1);
}

// Agents and scripts commit and leave in one go (`git checkout -b x && git commit
// && git checkout main`). The daemon is stopped while git runs, so it looks only
// once HEAD has left the commit: the commit is recorded all the same, once. A
// checkout of branches that exist records nothing.
TEST_F(WatchBranches, ACommitOnABranchLeftAtOnceIsRecorded) {
  settle();
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> before, after;  // around the commit
  } cases[] = {
      {"on a new branch", {{"checkout", "-q", "-b", "feat2"}}, {{"checkout", "-q", "main"}}},
      {"on a branch deleted at once",
       {{"checkout", "-q", "-b", "tmp"}},
       {{"checkout", "-q", "main"}, {"branch", "-q", "-D", "tmp"}}},
      {"on a detached HEAD", {{"checkout", "-q", "--detach"}}, {{"checkout", "-q", "main"}}},
      {"as an amend on a branch", {{"checkout", "-q", "feat2"}}, {{"checkout", "-q", "main"}}},
  };
  int64_t recorded = commit_units();
  for (const auto& c : cases) {
    ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
    for (const auto& args : c.before) test::git(root, args);
    std::vector<std::string> commit{"commit", "-q", "--allow-empty", "-m", c.what};
    if (std::string_view(c.what).starts_with("as an amend")) commit.push_back("--amend");
    test::git(root, commit);
    const std::string made = head();
    for (const auto& args : c.after) test::git(root, args);
    ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
    settle();
    EXPECT_EQ(units_of_commit(made), 1) << c.what << "\n" << daemon->out() << daemon->err();
    EXPECT_EQ(commit_units(), ++recorded) << c.what << "\n" << daemon->out();
  }

  await_sync_after_last_commit();
  const size_t reported = commits_reported();
  const size_t synced = syncs_after_commit();
  for (const char* branch : {"feat2", "main"}) test::git(root, {"checkout", "-q", branch});
  settle();
  EXPECT_EQ(commit_units(), recorded) << daemon->out();
  EXPECT_EQ(commits_reported(), reported) << daemon->out();
  EXPECT_EQ(syncs_after_commit(), synced) << daemon->out();
}

}  // namespace
}  // namespace tavrin
