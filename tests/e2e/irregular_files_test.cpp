// A FIFO (or a socket, a device) where Tavrin reads or writes a project file is
// refused with a warning and nothing waits on it: `init` ends, `power-up` ends,
// `watch` gets ready and goes on indexing. Every wait here is bounded, so a reader
// that blocks again fails the test instead of hanging it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "index_faults.h"
#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// Every file of a project that Tavrin reads or writes on its own: the agent files,
// the agent documents (a fixed name and a listed one), the configuration, the
// ignore files and a file named like a source file.
const std::vector<std::string>& project_files() {
  static const std::vector<std::string> files{
      "CLAUDE.md",         ".cursorrules", "TAVRIN_CONTEXT.md", ".agent/features_list.md",
      ".agent/notes.md",   "Tavrin.toml",  ".gitignore",        ".ignore",
      "src/named_like.rs",
  };
  return files;
}

void make_fifo(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::remove(path, ec);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

bool stays_a_fifo(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class IrregularFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = sb.make_dir("proj");
    git_init(root);
    fs::create_directories(root / "src");
    write_text(root / "src/lib.rs", "fn present() {}\n");
  }

  ProcessResult run(const std::vector<std::string>& args) const {
    auto options = in_dir(root);
    options.timeout = 60s;
    return sb.tavrin(args, options);
  }

  std::unique_ptr<BackgroundProcess> start_watch() const {
    auto options = in_dir(root);
    options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    return sb.start_tavrin({"-v", "watch"}, options);
  }

  int64_t units_named(const std::string& symbol) const {
    auto pool = store::DatabasePool::open(index_of(root), {.mode = store::OpenMode::ReadOnly});
    if (!pool) return -1;
    auto row = pool->query_one("SELECT COUNT(*) FROM memory_units WHERE symbol_name = ?1", symbol);
    return row ? row->int64(0) : -1;
  }

  Sandbox sb;
  fs::path root;
};

TEST_F(IrregularFiles, InitEndsBesideAFifoNamedLikeTheCursorRules) {
  make_fifo(root / ".cursorrules");
  auto init = run({"init"});
  ASSERT_FALSE(init.timed_out) << "init waited on the FIFO\n" << init.out << init.err;
  EXPECT_EQ(init.status, 0) << init.out << init.err;
  const std::string said = init.out + init.err;
  EXPECT_TRUE(contains(said, (root / ".cursorrules").string() + ": not a regular file (a FIFO)"))
      << said;
  EXPECT_TRUE(stays_a_fifo(root / ".cursorrules")) << "the FIFO is left as it was";
  EXPECT_TRUE(contains(read_text(root / "CLAUDE.md"), "TAVRIN")) << "the other agent files are written";
}

TEST_F(IrregularFiles, WatchGetsReadyAndIndexesBesideAFifoNamedLikeTheClaudeFile) {
  ASSERT_EQ(run({"init"}).status, 0);
  make_fifo(root / "CLAUDE.md");
  auto daemon = start_watch();
  ASSERT_TRUE(daemon->wait_for_out(kWatchReady, 60s)) << daemon->out() << daemon->err();
  write_text(root / "src/later.rs", "fn later_fn() {}\n");
  EXPECT_TRUE(wait_until([&] { return units_named("later_fn") == 1; }, 30s))
      << daemon->out() << daemon->err();
  // Every change taken brings a sync: the one cause is told once, however many meet it.
  write_text(root / "src/again.rs", "fn again_fn() {}\n");
  EXPECT_TRUE(wait_until([&] { return units_named("again_fn") == 1; }, 30s))
      << daemon->out() << daemon->err();
  EXPECT_TRUE(stays_a_fifo(root / "CLAUDE.md"));
  const std::string refused = (root / "CLAUDE.md").string() + ": not a regular file (a FIFO)";
  std::string said = daemon->out() + daemon->err();
  EXPECT_TRUE(contains(said, refused)) << said;
  // Once it can be written, its end is told once too.
  fs::remove(root / "CLAUDE.md");
  write_text(root / "src/last.rs", "fn last_fn() {}\n");
  EXPECT_TRUE(daemon->wait_for_out("[brain-sync] CLAUDE.md written again", 30s)) << daemon->out() << daemon->err();
  said = daemon->out() + daemon->err();
  size_t told = 0;
  for (size_t at = said.find(refused); at != std::string::npos; at = said.find(refused, at + 1)) ++told;
  EXPECT_EQ(told, 1u) << said;
  EXPECT_TRUE(fs::is_regular_file(root / "CLAUDE.md"));
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

// The whole surface at once, through every command that syncs or walks a project.
TEST_F(IrregularFiles, EveryProjectFileThatIsAFifoIsRefusedAndNothingWaits) {
  for (const auto& name : project_files()) make_fifo(root / name);
  if (HasFatalFailure()) return;

  auto init = run({"init"});
  ASSERT_FALSE(init.timed_out) << "init waited\n" << init.out << init.err;
  EXPECT_EQ(init.status, 0) << init.out << init.err;
  auto power_up = run({"power-up", "."});
  ASSERT_FALSE(power_up.timed_out) << "power-up waited\n" << power_up.out << power_up.err;
  EXPECT_EQ(power_up.status, 0) << power_up.out << power_up.err;
  EXPECT_EQ(units_named("present"), 1) << "the regular files are indexed";

  auto daemon = start_watch();
  ASSERT_TRUE(daemon->wait_for_out(kWatchReady, 60s)) << daemon->out() << daemon->err();
  write_text(root / "src/later.rs", "fn later_fn() {}\n");
  EXPECT_TRUE(wait_until([&] { return units_named("later_fn") == 1; }, 30s))
      << daemon->out() << daemon->err();

  const std::string said = init.out + init.err + power_up.out + power_up.err + daemon->out() + daemon->err();
  for (const auto& name : project_files()) {
    EXPECT_TRUE(stays_a_fifo(root / name)) << name << " was replaced";
    if (name.ends_with(".rs")) continue;  // not a file to index: left out of the walk
    EXPECT_TRUE(contains(said, (root / name).string() + ": not a regular file (a FIFO)") ||
                contains(said, (root / name).string() + " is a FIFO, not a regular file"))
        << name << " is refused without a warning\n" << said;
  }
}

}  // namespace
}  // namespace tavrin::test
