/*
 * Checks that BranchMemo, which keeps the branch of the repository holding a folder between calls,
 * gives after each change the same answer current_branch reads afresh. One repository is built
 * above the project folder and put through branch switches, packed refs, symbolic branch files, a
 * nested repository, a FIFO config, an included config file and a linked parent folder. Each step
 * checks twice before the change and once after it.
 */
#include "store/branch_memo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "store/git.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::git;
using test::write_text;

// Writes the message into file.txt so that every commit has a change to add.
void commit(const fs::path& repo, const std::string& message) {
  write_text(repo / "file.txt", message + "\n");
  git(repo, {"add", "file.txt"});
  git(repo, {"commit", "-q", "-m", message});
}

// Each change is made once the memo has kept its answer under settled stamps (the
// files' times behind the clock), and the answer after it must be libgit2's own.
TEST(BranchMemo, FollowsEveryChangeOfTheRepositoryThatHoldsTheFolder) {
  test::TempDir dir;
  const fs::path outer = dir / "outer";
  const fs::path project = outer / "project";
  fs::create_directories(project);
  BranchMemo memo;
  // A failed current_branch counts as no branch, so the memo must give nullopt there too.
  auto expect_libgit2s = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto read = current_branch(project);
    const std::optional<std::string> expected = read ? std::optional(*read) : std::nullopt;
    EXPECT_EQ(memo.branch(project), expected);
  };
  auto step = [&](const std::string& what, const std::function<void()>& change) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // The first check fills the memo, the second must be answered from it, and the check after the
    // change must notice that change.
    expect_libgit2s("before: " + what);
    expect_libgit2s("kept before: " + what);
    change();
    expect_libgit2s(what);
  };

  EXPECT_EQ(memo.branch(project), std::nullopt) << "no repository";
  step("a repository made above the folder", [&] {
    test::git_init(outer);
    commit(outer, "first");
  });
  EXPECT_EQ(memo.branch(project), "main");
  step("another branch", [&] { git(outer, {"checkout", "-q", "-b", "feature"}); });
  EXPECT_EQ(memo.branch(project), "feature");
  step("a commit on it", [&] { commit(outer, "second"); });
  step("a detached HEAD", [&] { git(outer, {"checkout", "-q", "--detach"}); });
  // A detached HEAD reads as the literal 'HEAD'.
  EXPECT_EQ(memo.branch(project), "HEAD");
  step("back, refs packed", [&] {
    git(outer, {"checkout", "-q", "main"});
    git(outer, {"pack-refs", "--all"});
  });
  EXPECT_EQ(memo.branch(project), "main");
  step("a branch only packed-refs holds", [&] {
    git(outer, {"branch", "packed"});
    git(outer, {"pack-refs", "--all"});
    git(outer, {"symbolic-ref", "HEAD", "refs/heads/packed"});
  });
  EXPECT_EQ(memo.branch(project), "packed");
  // Deleting the packed branch rewrites packed-refs while HEAD still names it.
  step("packed-refs rewritten", [&] { git(outer, {"update-ref", "-d", "refs/heads/packed"}); });
  EXPECT_EQ(memo.branch(project), std::nullopt) << "HEAD names a branch that is gone";
  step("a branch file HEAD names", [&] {
    git(outer, {"branch", "alias", "main"});
    git(outer, {"symbolic-ref", "HEAD", "refs/heads/alias"});
  });
  EXPECT_EQ(memo.branch(project), "alias");
  step("that file naming another branch", [&] {
    write_text(outer / ".git" / "refs" / "heads" / "alias", "ref: refs/heads/main\n");
  });
  EXPECT_EQ(memo.branch(project), "main");
  // HEAD and the alias file end as they were; only main, the branch alias names, gets a new
  // commit.
  step("the branch it names moved on", [&] {
    git(outer, {"symbolic-ref", "HEAD", "refs/heads/main"});
    commit(outer, "third");
    git(outer, {"symbolic-ref", "HEAD", "refs/heads/alias"});
  });
  step("the branch file removed", [&] { fs::remove(outer / ".git" / "refs" / "heads" / "alias"); });
  EXPECT_EQ(memo.branch(project), std::nullopt) << "HEAD names a branch with no commit";
  // A repository inside the folder takes precedence over the one above it. The outer HEAD goes
  // back to main first, so that once the inner repository is gone, main is the answer.
  step("a repository of the folder's own", [&] {
    git(outer, {"symbolic-ref", "HEAD", "refs/heads/main"});
    git(project, {"init", "-q", "-b", "trunk"});
    git(project, {"config", "user.name", "Test"});
    git(project, {"config", "user.email", "test@example.com"});
    commit(project, "inner");
  });
  EXPECT_EQ(memo.branch(project), "trunk");
  step("that repository gone", [&] { fs::remove_all(project / ".git"); });
  EXPECT_EQ(memo.branch(project), "main");
  // A HEAD file in the folder with no .git beside it; the answer must still match libgit2's.
  step("a HEAD beside no .git on the way", [&] { write_text(project / "HEAD", "x\n"); });
  // The config is moved aside and a FIFO takes its name, after which libgit2 gives no branch.
  step("a FIFO in place of the configuration", [&] {
    fs::remove(project / "HEAD");
    fs::rename(outer / ".git" / "config", dir / "config");
    ASSERT_EQ(::mkfifo((outer / ".git" / "config").c_str(), 0600), 0);
  });
  EXPECT_EQ(memo.branch(project), std::nullopt);
  step("the configuration back", [&] {
    fs::remove(outer / ".git" / "config");
    fs::rename(dir / "config", outer / ".git" / "config");
  });
  // The memo must see changes to a file the config includes, not only changes to the config
  // itself.
  step("a configuration that includes another file", [&] {
    write_text(dir / "more.config", "[core]\n");
    git(outer, {"config", "include.path", (dir / "more.config").string()});
  });
  EXPECT_EQ(memo.branch(project), "main");
  step("the included file changed", [&] {
    // A format version of 1 with an extension libgit2 does not know makes the repository
    // unreadable.
    write_text(dir / "more.config",
               "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tnosuch = true\n");
  });
  EXPECT_EQ(memo.branch(project), std::nullopt) << "libgit2 knows no such extension";
  step("the included file as it was", [&] { write_text(dir / "more.config", "[core]\n"); });
  // The outer folder becomes a link to the moved one, so the project path stays the same while the
  // files behind it move.
  step("the folder on the way replaced by a link", [&] {
    git(outer, {"config", "--unset", "include.path"});
    fs::rename(outer, dir / "real");
    fs::create_directory_symlink(dir / "real", outer);
  });
  // The .git is removed under the real folder, not through the link, and this must still change
  // the answer for the project path.
  step("the repository gone", [&] { fs::remove_all(dir / "real" / ".git"); });
  EXPECT_EQ(memo.branch(project), std::nullopt);
}

}  // namespace
}  // namespace tavrin::store
