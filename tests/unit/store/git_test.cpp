#include "store/git.h"

#include <git2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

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

std::string refusal(const fs::path& fifo) {
  return "Cannot open " + fifo.string() + ": not a regular file (a FIFO)";
}

// A repository with one commit and a FIFO where libgit2 would read, made by `plant`
// in the repository (its `.git` at `repo/.git`); `checkout` is the folder the git
// facts are read from.
struct Planted {
  fs::path checkout;
  fs::path fifo;
};

std::string head_object(const fs::path& repo) {
  const std::string id = git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  return "objects/" + id.substr(0, 2) + "/" + id.substr(2);
}

// libgit2 opens a repository's files with a blocking open: a FIFO at one it would
// read is named before anything opens it, and the git facts that read it fail with
// that; those that do not read it are read.
TEST(GitFiles, AFifoWhereLibgit2WouldReadIsNamedBeforeItOpensIt) {
  struct Case {
    const char* what;
    GitRefs reads;  // the least read that opens it
    std::function<Planted(const fs::path& repo)> plant;
  };
  const auto at = [](const char* below_git) {
    return [below_git](const fs::path& repo) { return Planted{repo, repo / ".git" / below_git}; };
  };
  // The repository's configuration gains `text`, naming the file the case plants.
  const auto configured = [](std::string text, const char* fifo_below_git) {
    return [text, fifo_below_git](const fs::path& repo) {
      write_text(repo / ".git/config", test::read_text(repo / ".git/config") + text);
      return Planted{repo, repo / ".git" / fifo_below_git};
    };
  };
  const Case cases[] = {
      {"the configuration", GitRefs::Head, at("config")},
      {"packed-refs", GitRefs::Head, at("packed-refs")},
      {"the branch HEAD names", GitRefs::Head, at("refs/heads/main")},
      {"commondir", GitRefs::Head, at("commondir")},
      {"config.worktree", GitRefs::Head, at("config.worktree")},
      {"an include", GitRefs::Head, configured("[include]\n\tpath = extra.cfg ; read from .git\n", "extra.cfg")},
      {"an includeIf of an include",
       GitRefs::Head,
       [](const fs::path& repo) {
         write_text(repo / ".git/first.cfg", "[includeIf \"onbranch:main\"]\n  path = \"../deep.cfg\"\n");
         write_text(repo / ".git/config", test::read_text(repo / ".git/config") + "[Include]\nPath = first.cfg\n");
         return Planted{repo, repo / ".git/../deep.cfg"};
       }},
      {"a linked worktree's gitdir",
       GitRefs::Head,
       [](const fs::path& repo) {
         const fs::path wt = repo.parent_path() / "wt";
         git(repo, {"worktree", "add", "-q", wt.string(), "-b", "feature"});
         return Planted{wt, repo / ".git/worktrees/wt/gitdir"};
       }},
      {"HEAD's commit", GitRefs::HeadCommit,
       [](const fs::path& repo) { return Planted{repo, repo / ".git" / head_object(repo)}; }},
      {"the alternate object stores", GitRefs::HeadCommit, at("objects/info/alternates")},
      {"a tag", GitRefs::All, at("refs/tags/v1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path repo = fs::canonical(dir.path()) / "repo";
    git_init(repo);
    commit(repo, "Initial commit");
    git(repo, {"tag", "v1"});
    const Planted planted = c.plant(repo);
    make_fifo(planted.fifo);
    const std::string named = refusal(planted.fifo);

    auto branch = current_branch(planted.checkout);
    auto summary = last_commit_message(planted.checkout);
    if (c.reads == GitRefs::Head) {
      ASSERT_FALSE(branch);
      EXPECT_EQ(branch.error().full(), named);
    } else {
      EXPECT_TRUE(branch) << branch.error().full();
    }
    if (c.reads == GitRefs::All) {
      EXPECT_TRUE(summary) << "the tags are read only when iterated";
      auto checked = check_git_dir(repo / ".git", GitRefs::All);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().full(), named);
    } else {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().full(), named);
    }
  }
}

// The user's configuration and what it includes from the home folder ("~/"), as
// libgit2 finds them.
TEST(GitFiles, AFifoThatTheUsersConfigurationIncludesIsNamed) {
  TempDir dir;
  const fs::path home = fs::canonical(dir.path()) / "home";
  const fs::path repo = fs::canonical(dir.path()) / "repo";
  git_init(repo);
  commit(repo, "Initial commit");
  write_text(home / ".gitconfig", "[include]\n\tpath = ~/more.cfg\n");
  make_fifo(home / "more.cfg");
  git_libgit2_init();  // the search path is libgit2's once it is initialised
  git_buf saved = GIT_BUF_INIT;
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, &saved), 0);
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str()), 0);
  auto checked = check_git_config_files();
  auto branch = current_branch(repo);
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, saved.ptr);
  git_buf_dispose(&saved);
  git_libgit2_shutdown();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().full(), refusal(home / "more.cfg"));
  ASSERT_FALSE(branch);
  EXPECT_EQ(branch.error().full(), refusal(home / "more.cfg"));
}

// HEAD's log is read for the reflog alone: the repository opens, the log is refused.
TEST(GitFiles, HeadsLogIsLookedAtOnItsOwn) {
  TempDir dir;
  git_init(dir.path());
  commit(dir.path(), "Initial commit");
  const fs::path log = dir / ".git" / "logs" / "HEAD";
  make_fifo(log);
  EXPECT_TRUE(check_git_dir(dir / ".git", GitRefs::All));
  EXPECT_EQ(current_branch(dir.path()).value_or("?"), "main");
  git_repository* repo = nullptr;
  ASSERT_EQ(git_repository_open(&repo, (dir / ".git").c_str()), 0);
  auto checked = check_head_log(repo);
  git_repository_free(repo);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().full(), refusal(log));
}

// What cannot be looked at in advance (here a pack's index, opened when an object
// is looked for) is bounded: the read is given up and names the file it waits on;
// the folder's next read is given up at once while that one waits, and reads go on
// once it has ended.
TEST(GitFiles, AReadThatWaitsIsGivenUpNamingTheFile) {
  TempDir dir;
  const fs::path repo = fs::canonical(dir.path());
  git_init(repo);
  commit(repo, "Initial commit");
  const fs::path pack = repo / ".git/objects/pack/pack-0000000000000000000000000000000000000000";
  write_text(pack.string() + ".pack", "");
  const fs::path index = pack.string() + ".idx";
  make_fifo(index);

  auto summary = last_commit_message(repo);
  ASSERT_FALSE(summary);
  const std::string given_up =
      "Cannot open " + index.string() + ": no answer within " + std::to_string(kGitReadLimit.count()) + " s";
  EXPECT_EQ(summary.error().full(), given_up);
  auto branch = current_branch(repo);
  ASSERT_FALSE(branch) << "a second read of the folder waits for nothing";
  EXPECT_EQ(branch.error().full(), given_up);

  // A writer lets the waiting open end; the pack index it reads is empty.
  const int writer = ::open(index.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ::close(writer);
  EXPECT_TRUE(test::wait_until([&] { return current_branch(repo).has_value(); }, std::chrono::seconds(60)));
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
