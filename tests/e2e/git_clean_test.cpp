// A project's own folder stays out of git, and nothing Tavrin writes shows in the
// working tree half-made: `git add -A` after `init`, `power-up` or beside a running
// `watch` stages the user's files only.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::Sandbox;
using test::write_text;

// What git tracks in `repo` once `git add -A` has run.
std::vector<std::string> staged_after_add_all(const fs::path& repo) {
  test::git(repo, {"add", "-A"});
  std::vector<std::string> files;
  std::string listed = test::git(repo, {"ls-files"});
  for (size_t at = 0, nl; (nl = listed.find('\n', at)) != std::string::npos; at = nl + 1)
    files.push_back(listed.substr(at, nl - at));
  return files;
}

std::vector<std::string> under_tavrin(const std::vector<std::string>& files) {
  std::vector<std::string> inside;
  for (const auto& f : files)
    if (f.starts_with(".tavrin/")) inside.push_back(f);
  return inside;
}

bool holds(const std::vector<std::string>& files, const std::string& file) {
  return std::find(files.begin(), files.end(), file) != files.end();
}

// A daemon started in `root` once its start-up is done.
std::unique_ptr<test::BackgroundProcess> start_watch(const Sandbox& sb, const fs::path& root) {
  auto options = test::in_dir(root);
  options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  auto daemon = sb.start_tavrin({"-v", "watch"}, options);
  EXPECT_TRUE(daemon->wait_for_out(test::kWatchReady, 60s)) << daemon->out() << daemon->err();
  return daemon;
}

TEST(GitStaysClean, InitAndPowerUpKeepTavrinOutOfGitButNeverReplaceTheUsersIgnoreFile) {
  struct Case {
    const char* what;
    const char* command;
    std::optional<std::string> users_file;  // a .tavrin/.gitignore there before
    bool link_out = false;                  // a .tavrin/.gitignore linking out of the project
  };
  const Case cases[] = {
      {"init, none there", "init", std::nullopt},
      {"power-up, none there", "power-up", std::nullopt},
      {"init, the user's own", "init", "index.sqlite\n"},
      {"power-up, the user's own, empty", "power-up", ""},
      {"init, a link out of the project", "init", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    const fs::path root = sb.make_dir("proj");
    const fs::path ignore = root / ".tavrin" / ".gitignore";
    const fs::path outside = sb.root() / "shared.gitignore";
    test::git_init(root);
    write_text(root / "src" / "lib.rs", "pub fn f() {}\n");
    if (c.users_file) write_text(ignore, *c.users_file);
    if (c.link_out) {
      write_text(outside, "mine\n");
      fs::create_directories(ignore.parent_path());
      fs::create_symlink(outside, ignore);
    }

    std::vector<std::string> args{c.command};
    if (args[0] == "power-up") args.push_back(root.string());
    auto r = sb.tavrin(args, test::in_dir(root));
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::vector<std::string> staged = staged_after_add_all(root);
    EXPECT_TRUE(holds(staged, "src/lib.rs"));
    if (c.users_file) {
      // The user shares the folder, or part of it: their file decides, as written.
      EXPECT_EQ(read_text(ignore), *c.users_file);
      EXPECT_TRUE(holds(staged, ".tavrin/tavrin_manifest.json"));
      EXPECT_EQ(holds(staged, ".tavrin/index.sqlite"), c.users_file->empty());
    } else if (c.link_out) {
      EXPECT_TRUE(fs::is_symlink(ignore));
      EXPECT_EQ(fs::read_symlink(ignore), outside);
      EXPECT_EQ(read_text(outside), "mine\n");
      EXPECT_NE((r.out + r.err).find("outside the project"), std::string::npos) << r.out << r.err;
    } else {
      EXPECT_EQ(read_text(ignore), "*\n");
      EXPECT_EQ(under_tavrin(staged), std::vector<std::string>{});
    }
  }
}

// A project made before the folder had its .gitignore: `watch` writes it at its
// start, and what the daemon keeps there (its lock among them) stays out of git.
TEST(GitStaysClean, WatchWritesTheIgnoreFileOfAProjectThatHasNone) {
  Sandbox sb;
  const fs::path root = sb.make_dir("proj");
  test::git_init(root);
  write_text(root / "src" / "lib.rs", "pub fn f() {}\n");
  ASSERT_EQ(sb.tavrin({"init"}, test::in_dir(root)).status, 0);
  fs::remove(root / ".tavrin" / ".gitignore");

  auto daemon = start_watch(sb, root);
  EXPECT_EQ(read_text(root / ".tavrin" / ".gitignore"), "*\n");
  ASSERT_TRUE(fs::exists(root / ".tavrin" / "watcher.lock"));
  const std::vector<std::string> staged = staged_after_add_all(root);
  EXPECT_TRUE(holds(staged, "src/lib.rs"));
  EXPECT_EQ(under_tavrin(staged), std::vector<std::string>{});
}

// The names that appear at (or move into) the project root, as inotify reports them.
class RootNames {
 public:
  explicit RootNames(const fs::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, root.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  ~RootNames() { ::close(fd_); }
  const std::vector<std::string>& seen() {
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if (ev->len > 0) names_.emplace_back(ev->name);
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return names_;
  }
  size_t count(const std::string& name) {
    const auto& all = seen();
    return static_cast<size_t>(std::count(all.begin(), all.end(), name));
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

// While `watch` rewrites the agent files after each change, no temp name ever
// appears at the root, where `git add -A` would find it listed and then gone
// ("unable to stat 'TAVRIN_CONTEXT.md.<id>.tmp'").
TEST(GitStaysClean, AgentFilesRewrittenUnderWatchNeverShowATempNameAtTheRoot) {
  Sandbox sb;
  const fs::path root = sb.make_dir("proj");
  test::git_init(root);
  write_text(root / "src" / "lib.rs", "pub fn f0() {}\n");
  ASSERT_EQ(sb.tavrin({"init"}, test::in_dir(root)).status, 0);

  RootNames names(root);
  auto daemon = start_watch(sb, root);
  for (int i = 1; i <= 4; ++i) {
    const size_t rewrites = names.count("TAVRIN_CONTEXT.md");
    write_text(root / "src" / "lib.rs", "pub fn f" + std::to_string(i) + "() {}\n");
    ASSERT_TRUE(test::wait_until([&] { return names.count("TAVRIN_CONTEXT.md") > rewrites; }, 30s))
        << daemon->out() << daemon->err();
    staged_after_add_all(root);  // fails the test when git meets a vanished name
  }
  EXPECT_GE(names.count("CLAUDE.md"), 4u);
  EXPECT_GE(names.count(".cursorrules"), 4u);
  for (const std::string& name : names.seen()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  EXPECT_EQ(under_tavrin(staged_after_add_all(root)), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin
