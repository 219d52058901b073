// A FIFO at a file libgit2 would open to read the git facts (a linked worktree's
// `gitdir`, a file the repository's or the user's configuration includes, HEAD's
// commit object) is refused and named by every command that would read it, and
// none waits on it: `init`, `status` and `power-up` end, `watch` gets ready. The
// facts that do not need the file are still read. Every wait here is bounded, so a
// reader that blocks again fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

struct Project {
  fs::path repo;      // a repository with one commit, and a linked worktree of it at `worktree`
  fs::path worktree;  // on branch "feature"
  fs::path home;
};

struct GitFileCase {
  const char* name;
  // Where the FIFO goes, with whatever names it written first.
  fs::path (*plant)(const Project&);
  bool in_worktree;  // the commands run in the worktree, else in the repository
  // The commands that read it, and so name it; the others are checked to end.
  std::vector<std::string> read_by;
  const char* branch;  // what `status` shows
};
void PrintTo(const GitFileCase& c, std::ostream* os) { *os << c.name; }

const GitFileCase kGitFiles[] = {
    {"WorktreeGitdir",
     [](const Project& p) { return p.repo / ".git/worktrees/wt/gitdir"; },
     true,
     {"init", "status", "power-up", "watch"},
     "unknown"},
    {"RepositoryConfigInclude",
     [](const Project& p) {
       write_text(p.repo / ".git/config", read_text(p.repo / ".git/config") + "[include]\n\tpath = extra.cfg\n");
       return p.repo / ".git/extra.cfg";
     },
     false,
     {"init", "status", "watch"},
     "unknown"},
    {"UserConfigInclude",
     [](const Project& p) {
       write_text(p.home / ".gitconfig", "[include]\n\tpath = ~/included.cfg\n");
       return p.home / "included.cfg";
     },
     false,
     {"init", "status", "power-up", "watch"},
     "unknown"},
    {"HeadCommitObject",
     [](const Project& p) {
       const std::string id = git(p.repo, {"rev-parse", "HEAD"}).substr(0, 40);
       return p.repo / ".git/objects" / id.substr(0, 2) / id.substr(2);
     },
     false,
     {"init", "watch"},
     "main"},
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class IrregularGitFiles : public ::testing::TestWithParam<GitFileCase> {
 protected:
  void SetUp() override {
    project.repo = fs::canonical(sb.make_dir("repo"));
    project.worktree = project.repo.parent_path() / "wt";
    project.home = sb.home();
    git_init(project.repo);
    write_text(project.repo / "src/lib.rs", "fn present() {}\n");
    git(project.repo, {"add", "-A"});
    git(project.repo, {"commit", "-q", "-m", "first"});
    git(project.repo, {"worktree", "add", "-q", project.worktree.string(), "-b", "feature"});
    root = GetParam().in_worktree ? project.worktree : project.repo;
    auto init = run({"init"});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    // Planted last: git's own commands would wait on it as well.
    fifo = GetParam().plant(project);
    std::error_code ec;
    fs::remove(fifo, ec);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << fifo;
  }

  ProcessResult run(const std::vector<std::string>& args) const {
    auto options = in_dir(root);
    options.timeout = 60s;
    return sb.tavrin(args, options);
  }

  bool reads(const std::string& command) const {
    const auto& by = GetParam().read_by;
    return std::find(by.begin(), by.end(), command) != by.end();
  }
  std::string refused() const { return "Cannot open " + fifo.string() + ": not a regular file (a FIFO)"; }

  Sandbox sb;
  Project project;
  fs::path root;
  fs::path fifo;
};

TEST_P(IrregularGitFiles, CommandsEndAndNameIt) {
  for (const std::string command : {"init", "status", "power-up"}) {
    SCOPED_TRACE(command);
    auto r = command == "power-up" ? run({"power-up", "."}) : run({command});
    ASSERT_FALSE(r.timed_out) << command << " waited on the FIFO\n" << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string said = r.out + r.err;
    if (reads(command)) {
      EXPECT_TRUE(contains(said, refused())) << said;
    }
    if (command == "status") {
      EXPECT_TRUE(contains(said, std::string("Git Branch:") + std::string(10, ' ') + GetParam().branch)) << said;
    }
  }
  struct stat st {};
  EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO is left as it was";
}

TEST_P(IrregularGitFiles, WatchGetsReadyAndNamesIt) {
  auto options = in_dir(root);
  options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  auto daemon = sb.start_tavrin({"watch"}, options);
  ASSERT_TRUE(daemon->wait_for_out(kWatchReady, 60s)) << daemon->out() << daemon->err();
  EXPECT_TRUE(contains(daemon->out() + daemon->err(), refused())) << daemon->out() << daemon->err();
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Files, IrregularGitFiles, ::testing::ValuesIn(kGitFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
