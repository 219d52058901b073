// What the disk refuses a project's writes, met for real by build/tavrin: an index
// file the user running `watch` may not write, a full file system under `.tavrin`
// (a small tmpfs mounted there: skipped where mounting is not allowed), a `.tavrin`
// or a folder of the tree this user may not write or read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/database.h"
#include "support/small_disk.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::occurrences;
using test::read_text;
using test::wait_until;
using test::write_text;

constexpr uid_t kNobody = 65534;
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                            "--"};

class RefusedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    root = sb.make_dir("proj");
    test::git_init(root);
    fs::create_directories(root / "src");
    fs::create_directories(data());
  }

  fs::path data() const { return root / ".tavrin"; }
  fs::path index() const { return data() / "index.sqlite"; }

  // .tavrin on a file system of its own of `bytes`; false (the test skips) when it
  // cannot be mounted.
  bool small_data_disk(size_t bytes = 4 * 1024 * 1024) {
    disk = test::SmallDisk::mount(data(), bytes);
    return disk != nullptr;
  }

  test::ProcessResult power_up() const { return sb.tavrin({"power-up", "."}, test::in_dir(root)); }

  // Quick settings for a daemon under test: a short debounce, no backup.
  void configure() const {
    const fs::path path = data() / "tavrin_manifest.json";
    auto m = nlohmann::ordered_json::parse(read_text(path));
    m["config"]["watcher_debounce_ms"] = 50;
    m["config"]["auto_backup"] = false;
    write_text(path, m.dump(2));
  }

  test::RunOptions daemon_options() const {
    auto options = test::in_dir(root);
    for (const auto& [k, v] : sb.env()) options.env.try_emplace(k, v);
    options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "NO_COLOR", "CLICOLOR",
                         "CLICOLOR_FORCE"};
    return options;
  }

  // Whether the program can be run as another user (kAsNobody) here.
  static bool can_run_as_nobody() {
    return ::geteuid() == 0 && test::run_process({"setpriv", "--version"}).status == 0;
  }

  // The sandbox (home, configuration, project) made the property of the user the
  // program then runs as (kAsNobody).
  void give_sandbox_to_nobody() const {
    ASSERT_EQ(::chown(sb.root().c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(sb.root()))
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }

  std::unique_ptr<BackgroundProcess> start_daemon(std::vector<std::string> before = {}) const {
    before.push_back(test::tavrin_binary().string());
    for (const char* arg : {"-v", "watch"}) before.push_back(arg);
    auto daemon = std::make_unique<BackgroundProcess>(before, daemon_options());
    EXPECT_TRUE(daemon->wait_for_out(test::kWatchReady, 60s)) << daemon->out() << daemon->err();
    return daemon;
  }

  int64_t count(store::Sql sql, const std::string& param) const {
    auto pool = store::DatabasePool::open(index(), {.mode = store::OpenMode::ReadOnly});
    if (!pool) return -1;
    auto row = pool->query_one(sql, param);
    return row ? row->int64(0) : -1;
  }
  int64_t units_named(const std::string& symbol) const {
    return count("SELECT COUNT(*) FROM memory_units WHERE symbol_name = ?1", symbol);
  }
  int64_t file_units() const {
    return count("SELECT COUNT(*) FROM memory_units WHERE unit_type = ?1", "file");
  }

  // `n` files of `functions` functions each, with room-taking bodies, named
  // <prefix><file>_<function>.
  void write_sources(const std::string& prefix, int n, int functions = 40) const {
    for (int f = 0; f < n; ++f) {
      std::string text;
      for (int k = 0; k < functions; ++k)
        text += fmt::format("fn {}{}_{}() {{ let s = \"{}\"; }}\n", prefix, f, k, std::string(60, 'x'));
      write_text(root / fmt::format("src/{}{}.rs", prefix, f), text);
    }
  }

  // When the daemon first looks at a commit made while its index could not be
  // written: before the file may be written again, or only after (it was stopped
  // meanwhile, as a busy machine may hold it).
  enum class CommitSeen { WhileReadOnly, OnceWritable };

  // An index the daemon's user may not write: told at the start; an edit and a
  // commit made meanwhile are kept and written once the file may be written, when
  // the end of the failure is told with both counted as kept.
  void read_only_index(CommitSeen seen) {
    if (!can_run_as_nobody())
      GTEST_SKIP() << "needs root and setpriv to run the daemon as another user";
    write_text(root / "src/base.rs", "fn base_fn() {}\n");
    ASSERT_EQ(power_up().status, 0);
    configure();
    give_sandbox_to_nobody();
    fs::permissions(index(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    auto daemon = start_daemon(kAsNobody);
    const std::string told = "The index " + index().string() +
                             " cannot be written (Permission denied): changes and commits are kept and "
                             "written once it can";
    const std::string out = daemon->out();
    ASSERT_NE(out.find(told), std::string::npos) << out << daemon->err();
    EXPECT_LT(out.find(told), out.find(test::kWatchReady)) << "told at start";

    write_text(root / "src/kept.rs", "fn kept_while_read_only() {}\n");
    ASSERT_TRUE(daemon->wait_for_out("The index cannot be written: attempt to write a readonly database; changes "
                                     "and commits are kept and written once it can be",
                                     30s))
        << daemon->out() << daemon->err();
    if (seen == CommitSeen::OnceWritable) {
      ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
    }
    // The commit is made as the project's owner: git refuses a repository of another user.
    auto git = kAsNobody;
    git.insert(git.end(), {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com"});
    auto as_owner = test::in_dir(root);
    as_owner.env = {{"HOME", sb.home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    auto commit = git;
    commit.insert(commit.end(), {"commit", "-q", "--allow-empty", "-m", "made while read-only"});
    auto committed = test::run_process(commit, as_owner);
    ASSERT_EQ(committed.status, 0) << committed.err;
    auto rev = git;
    rev.insert(rev.end(), {"rev-parse", "HEAD"});
    const std::string sha = test::run_process(rev, as_owner).out.substr(0, 40);
    if (seen == CommitSeen::WhileReadOnly) {
      ASSERT_TRUE(daemon->wait_for_out("New git commit detected", 30s)) << daemon->out() << daemon->err();
    }

    fs::permissions(index(), fs::perms::owner_write, fs::perm_options::add);
    if (seen == CommitSeen::OnceWritable) {
      ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
    }
    ASSERT_TRUE(daemon->wait_for_out("The index file can be written again: reopened " + index().string(), 30s))
        << daemon->out() << daemon->err();
    ASSERT_TRUE(daemon->wait_for_out("and 1 new commit(s) kept", 30s)) << daemon->out() << daemon->err();
    EXPECT_TRUE(wait_until([&] { return units_named("kept_while_read_only") == 1; }, 30s)) << daemon->out();
    EXPECT_TRUE(wait_until(
        [&] { return count("SELECT COUNT(*) FROM memory_units WHERE sha256 = ?1", sha) == 1; }, 30s))
        << daemon->out();
    EXPECT_EQ(occurrences(daemon->out(), told), 1u) << daemon->out();
    EXPECT_EQ(occurrences(daemon->out(), "The index can be written again"), 1u) << daemon->out();
    EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt) << daemon->err();
  }

  test::Sandbox sb;
  fs::path root;
  std::unique_ptr<test::SmallDisk> disk;  // last: unmounted before the sandbox goes
};

// SQLite opens an index the daemon's user may not write read-only, silently.
TEST_F(RefusedWrites, AReadOnlyIndexIsToldAtStartAndWrittenOnceItCanBe) { read_only_index(CommitSeen::WhileReadOnly); }

// A commit made while the index could not be written counts as kept, however it comes
// to be recorded: here the daemon first looks at it once the file may be written.
TEST_F(RefusedWrites, ACommitFirstSeenOnceTheIndexCanBeWrittenCountsAsKept) {
  read_only_index(CommitSeen::OnceWritable);
}


// A full disk under .tavrin is named by `power-up`, whether it writes the existing
// index or builds a new one: the disk and where, never the error of a later step.
// The index stays as it was, and a run once room is back indexes everything.
struct PowerUpCase {
  const char* name;
  bool existing_index;
};
void PrintTo(const PowerUpCase& c, std::ostream* os) { *os << c.name; }

class RefusedWritesPowerUp : public RefusedWrites, public ::testing::WithParamInterface<PowerUpCase> {};

TEST_P(RefusedWritesPowerUp, AFullDiskIsNamedAndCaughtUpOnceFreed) {
  if (!small_data_disk()) GTEST_SKIP() << "cannot mount a small file system here";
  write_sources("before", 4, 1);
  std::string index_before;
  if (GetParam().existing_index) {
    auto first = power_up();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    index_before = read_text(index());
  }
  write_sources("later", 30);
  ASSERT_TRUE(disk->fill());

  auto full = power_up();
  EXPECT_EQ(full.status, 1) << full.out << full.err;
  EXPECT_NE(full.err.find("Error: The disk holding " + data().string() + " is full"), std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find("database or disk is full"), std::string::npos) << full.err;
  EXPECT_EQ((full.out + full.err).find("FTS batch"), std::string::npos) << full.err;
  if (GetParam().existing_index) EXPECT_EQ(read_text(index()), index_before) << "the index was touched";
  else EXPECT_FALSE(fs::exists(index()));

  disk->free_room();
  auto freed = power_up();
  ASSERT_EQ(freed.status, 0) << freed.out << freed.err;
  EXPECT_EQ(file_units(), 34);
  EXPECT_EQ(units_named("later29_39"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedWritesPowerUp,
                         ::testing::Values(PowerUpCase{"ExistingIndex", true}, PowerUpCase{"NewIndex", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The daemon names a full disk when its writes start failing (a batch of files
// included, whose full-text step would otherwise hide it), and indexes them once
// there is room again.
TEST_F(RefusedWrites, TheDaemonNamesAFullDiskAndCatchesUpOnceFreed) {
  if (!small_data_disk()) GTEST_SKIP() << "cannot mount a small file system here";
  write_sources("before", 4, 1);
  ASSERT_EQ(power_up().status, 0);
  configure();
  auto daemon = start_daemon();
  ASSERT_TRUE(disk->fill());
  write_sources("meanwhile", 12);
  const std::string named = ": The disk holding " + data().string() + " is full: database or disk is full";
  ASSERT_TRUE(daemon->wait_for_out("The index cannot be written" + named, 30s))
      << daemon->out() << daemon->err();
  disk->free_room();
  EXPECT_TRUE(wait_until([&] { return units_named("meanwhile11_39") == 1 && file_units() == 16; }, 60s))
      << daemon->out() << daemon->err();
  const std::string log = daemon->out() + daemon->err();
  EXPECT_EQ(log.find("FTS batch"), std::string::npos) << log;
  EXPECT_EQ(log.find("no transaction is active"), std::string::npos) << log;
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt) << daemon->err();
}

// The agent files at the project's root are staged in .tavrin; with .tavrin on a full
// file system and room at the root, they are written through a temp file beside them.
// A commit brings the sync (the commit itself is kept until there is room).
TEST_F(RefusedWrites, AgentFilesAreWrittenWhenTavrinIsFull) {
  if (!small_data_disk(1024 * 1024)) GTEST_SKIP() << "cannot mount a small file system here";
  write_text(root / "src/lib.rs", "fn agent_visible() {}\n");
  ASSERT_EQ(power_up().status, 0);
  configure();
  auto daemon = start_daemon();
  const std::vector<std::string> agent_files = {"CLAUDE.md", ".cursorrules", "TAVRIN_CONTEXT.md"};
  for (const auto& name : agent_files) ASSERT_TRUE(fs::remove(root / name)) << name;
  ASSERT_TRUE(disk->fill());

  test::git(root, {"commit", "-q", "--allow-empty", "-m", "made on a full disk"});
  ASSERT_TRUE(daemon->wait_for_out("Brain synced after commit -- all agents updated", 30s))
      << daemon->out() << daemon->err();
  for (const auto& name : agent_files) {
    ASSERT_TRUE(fs::exists(root / name)) << name << "\n" << daemon->out() << daemon->err();
    EXPECT_NE(read_text(root / name).find("Brain Sync"), std::string::npos) << name;
  }
  EXPECT_NE(read_text(root / "CLAUDE.md").find("src/lib.rs"), std::string::npos);
  // A later sync (the commit's other events) may be writing: its temp files go too.
  auto temp_files = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.path().extension() == ".tmp") found.push_back(entry.path());
    return found;
  };
  EXPECT_TRUE(wait_until([&] { return temp_files().empty(); }, 10s)) << "left behind: " << temp_files().front();
  const std::string log = daemon->out() + daemon->err();
  for (const auto& name : agent_files)
    EXPECT_EQ(log.find((root / name).string() + ": No space left"), std::string::npos) << name << "\n" << log;
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt) << daemon->err();
}

// A full .tavrin met by `watch` as it starts (its lock is the first thing it writes)
// and by `backup` with a few KB left: each names the disk, never only the system's
// "No space left on device" or an "Input/output error".
TEST_F(RefusedWrites, AFullDiskAtWatchStartAndUnderABackupIsNamed) {
  if (!small_data_disk(1024 * 1024)) GTEST_SKIP() << "cannot mount a small file system here";
  write_sources("before", 4);
  ASSERT_EQ(power_up().status, 0);
  configure();
  // A file no database is made of: copied as it is, not through SQLite.
  write_text(data() / "conversations" / "long.md", std::string(128 * 1024, 'c'));
  ASSERT_TRUE(disk->fill());

  auto watch = sb.tavrin({"watch"}, daemon_options());
  ASSERT_FALSE(watch.timed_out);
  EXPECT_EQ(watch.status, 1) << watch.out << watch.err;
  EXPECT_NE(watch.err.find("Cannot write watcher lock " + (data() / "watcher.lock").string()), std::string::npos)
      << watch.err;
  EXPECT_NE(watch.err.find("The disk holding " + data().string() + " is full"), std::string::npos) << watch.err;

  ASSERT_TRUE(disk->free_bytes(12 * 1024));
  auto backup = sb.tavrin({"backup"}, test::in_dir(root));
  EXPECT_EQ(backup.status, 1) << backup.out << backup.err;
  EXPECT_NE(backup.err.find("The disk holding " + (data() / "backups").string()), std::string::npos) << backup.err;
  EXPECT_NE(backup.err.find(" is full"), std::string::npos) << backup.err;
  EXPECT_EQ(backup.err.find("Input/output error"), std::string::npos) << backup.err;
  disk->free_room();
  EXPECT_EQ(sb.tavrin({"backup"}, test::in_dir(root)).status, 0);
}

// A watcher lock left by a dead daemon in a .tavrin this user may not write cannot
// be taken over: the eviction is told once, then why it failed, never "File exists".
TEST_F(RefusedWrites, AStaleLockThatCannotBeRemovedIsNamedWithItsCause) {
  if (!can_run_as_nobody())
    GTEST_SKIP() << "needs root and setpriv to run the daemon as another user";
  ASSERT_EQ(power_up().status, 0);
  configure();
  BackgroundProcess gone({"true"});
  ASSERT_TRUE(gone.wait_exit(10s));
  write_text(data() / "watcher.lock", std::to_string(gone.pid()));
  // Everything is the daemon's user's but .tavrin itself, which it may only read.
  give_sandbox_to_nobody();
  ASSERT_EQ(::chown(data().c_str(), 0, 0), 0);
  fs::permissions(data(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

  auto args = kAsNobody;
  args.push_back(test::tavrin_binary().string());
  args.push_back("watch");
  auto options = daemon_options();
  options.timeout = 60s;
  auto watch = test::run_process(args, options);
  ASSERT_FALSE(watch.timed_out);
  EXPECT_EQ(watch.status, 1) << watch.out << watch.err;
  const std::string said = watch.out + watch.err;
  EXPECT_EQ(occurrences(said, "Evicting lock."), 1u) << said;
  EXPECT_NE(watch.err.find("Cannot write watcher lock " + (data() / "watcher.lock").string()), std::string::npos)
      << watch.err;
  EXPECT_NE(watch.err.find("Permission denied (os error 13)"), std::string::npos) << watch.err;
  EXPECT_EQ(said.find("File exists"), std::string::npos) << said;
  EXPECT_EQ(read_text(data() / "watcher.lock"), std::to_string(gone.pid()));
}

// A folder of the tree made 0700 by another user cannot be watched or read by the
// daemon's user; once it can be (chmod 755), its files are indexed, and so is a file
// written into it afterwards, without a restart.
TEST_F(RefusedWrites, AFolderThatCouldNotBeReadIsWatchedOnceItCanBe) {
  if (!can_run_as_nobody())
    GTEST_SKIP() << "needs root and setpriv to run the daemon as another user";
  write_text(root / "src/base.rs", "fn base_fn() {}\n");
  ASSERT_EQ(power_up().status, 0);
  configure();
  give_sandbox_to_nobody();
  // Another user's (root's) folder, and its file, made after the ownership above.
  const fs::path locked = root / "src/locked";
  write_text(locked / "inner.rs", "fn inner_fn() {}\n");
  fs::permissions(locked, fs::perms::owner_all);

  auto daemon = start_daemon(kAsNobody);
  const std::string refused = "cannot watch " + locked.string() + ": Permission denied";
  EXPECT_TRUE(daemon->wait_for_out(refused, 10s)) << daemon->out() << daemon->err();
  EXPECT_EQ(units_named("inner_fn"), 0);

  fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(wait_until([&] { return units_named("inner_fn") == 1; }, 30s)) << daemon->out() << daemon->err();
  write_text(locked / "next.rs", "fn next_fn() {}\n");
  EXPECT_TRUE(wait_until([&] { return units_named("next_fn") == 1; }, 30s)) << daemon->out() << daemon->err();
  EXPECT_EQ(occurrences(daemon->out() + daemon->err(), refused), 1u) << daemon->out();
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt) << daemon->err();
}

// Folders of the tree that the user running Tavrin may not read (another user's,
// made 0700): nothing says their files are gone, so power-up and the daemon's
// rescans keep what the index holds of them, and the daemon names the folders in one
// line however many there are. Once they can be read, the daemon brings them in step:
// what was made, changed and removed in them meanwhile.
TEST_F(RefusedWrites, FilesBelowFoldersThatCannotBeReadKeepTheirUnitsUntilTheyCanBe) {
  if (!can_run_as_nobody())
    GTEST_SKIP() << "needs root and setpriv to run Tavrin as another user";
  constexpr int kFolders = 40;
  auto folder = [&](int i) { return root / fmt::format("src/locked{}", i); };
  for (int i = 0; i < kFolders; ++i)
    write_text(folder(i) / fmt::format("inner{}.rs", i), fmt::format("fn inner{}_fn() {{}}\n", i));
  write_text(folder(0) / "gone.rs", "fn gone_fn() {}\n");
  ASSERT_EQ(power_up().status, 0);
  configure();
  give_sandbox_to_nobody();
  for (int i = 0; i < kFolders; ++i) {
    ASSERT_EQ(::chown(folder(i).c_str(), 0, 0), 0);
    fs::permissions(folder(i), fs::perms::owner_all);
  }
  auto all_kept = [&] {
    for (int i = 0; i < kFolders; ++i)
      if (units_named(fmt::format("inner{}_fn", i)) != 1) return false;
    return units_named("gone_fn") == 1;
  };

  auto args = kAsNobody;
  args.insert(args.end(), {test::tavrin_binary().string(), "power-up", "."});
  auto again = test::run_process(args, daemon_options());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(all_kept()) << again.out;
  EXPECT_EQ(again.out.find("no longer in the project"), std::string::npos) << again.out;

  // The start's rescan, then one an ignore file's change brings.
  auto daemon = start_daemon(kAsNobody);
  write_text(root / ".ignore", "*.unused\n");
  const std::string rescanned = "Rescanned " + root.string() + ": ";
  ASSERT_TRUE(wait_until([&] { return occurrences(daemon->out(), rescanned) == 2; }, 30s)) << daemon->out();
  EXPECT_TRUE(all_kept()) << daemon->out();
  const std::string unread = fmt::format("{} path(s) could not be read", kFolders);
  EXPECT_EQ(occurrences(daemon->out(), unread), 2u) << daemon->out();
  EXPECT_EQ(occurrences(daemon->out(), "Removed from the index"), 0u) << daemon->out();
  EXPECT_EQ(occurrences(daemon->out(), "cannot watch "), 1u) << daemon->out();
  EXPECT_EQ(occurrences(daemon->out(), fmt::format(" and {} other folder(s): Permission denied", kFolders - 1)),
            1u)
      << daemon->out();

  fs::remove(folder(0) / "gone.rs");
  write_text(folder(0) / "inner0.rs", "fn inner0_fn() {}\nfn edited_fn() {}\n");
  write_text(folder(0) / "made.rs", "fn made_fn() {}\n");
  for (int i = 0; i < kFolders; ++i) fs::permissions(folder(i), fs::perms::owner_all | fs::perms::group_read |
                                                                    fs::perms::group_exec | fs::perms::others_read |
                                                                    fs::perms::others_exec);
  EXPECT_TRUE(wait_until(
      [&] { return units_named("made_fn") == 1 && units_named("edited_fn") == 1 && units_named("gone_fn") == 0; },
      30s))
      << daemon->out() << daemon->err();
  EXPECT_EQ(occurrences(daemon->out(), "can be read now: watched"), 1u) << daemon->out();
  EXPECT_EQ(occurrences(daemon->out(), "Removed from the index"), 1u) << daemon->out();
  for (int i = 1; i < kFolders; ++i) EXPECT_EQ(units_named(fmt::format("inner{}_fn", i)), 1) << i;
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt) << daemon->err();
}

}  // namespace
}  // namespace tavrin
