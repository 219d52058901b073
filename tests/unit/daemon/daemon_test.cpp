/*
 * Exercises the watcher daemon's pieces against real files, a real SQLite index and real git
 * repositories. These are the PID lock that keeps one watcher per project, the record of bytes the
 * daemon wrote itself, the file-change pipeline that indexes source files and adds ledger entries
 * to the manifest, the rescan that finds files the index holds out of step, and the recording of
 * git commits made after a start window. The DaemonSteps fixture builds a project with a saved
 * manifest and an applied local schema. Each test then drives the pipeline through it and reads
 * back the manifest's ledger and the memory_units rows.
 */
#include "daemon/daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "common/fs.h"
#include "daemon/rescan.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "support/test_support.h"

namespace tavrin::daemon {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::read_text;
using test::write_text;

// ---------------------------------------------------------------------------
// The lock

TEST(ParseLockPid, AcceptsOnlyAnUnsigned32BitNumber) {
  // Each case pairs the lock file's text with the PID it must yield, or nullopt where parsing must
  // reject it: surrounding whitespace and one leading plus pass, 4294967296 (one past 32 bits)
  // does not.
  struct Case {
    const char* text;
    std::optional<uint32_t> pid;
  } cases[] = {
      {"4242", 4242},      {" 4242\n", 4242}, {"+17", 17},   {"007", 7},
      {"4294967295", 4294967295u},            {"4294967296", std::nullopt},
      {"-5", std::nullopt}, {"", std::nullopt}, {"  \n", std::nullopt}, {"+", std::nullopt},
      {"12a", std::nullopt}, {"1 2", std::nullopt}, {"abc", std::nullopt},
  };
  // The quoted input is streamed along so a mismatch names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(parse_lock_pid(c.text), c.pid) << '"' << c.text << '"';
}

// Each test gets a fresh project with its .tavrin folder made; own is this process's PID as
// decimal text, which a successful acquire must leave as the whole file.
class WatcherLock : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root / ".tavrin"); }
  fs::path lock() const { return watcher_lock_path(root); }
  TempDir dir;
  fs::path root = dir.path();
  const std::string own = std::to_string(::getpid());
};

TEST_F(WatcherLock, WritesTheOwnPidWithoutALineEnd) {
  ASSERT_TRUE(acquire_watcher_lock(root));
  EXPECT_EQ(read_text(lock()), own);
  EXPECT_EQ(running_watcher_pid(root), std::nullopt);  // our own pid is never "another watcher"
}

TEST_F(WatcherLock, ALiveHolderIsReportedAndItsLockKept) {
  // The parent process outlives the test, so its PID stands for a running watcher; the padding and
  // newline show that parsing tolerates them and that a refused acquire leaves the file byte for
  // byte as it was.
  const std::string parent = std::to_string(::getppid());
  write_text(lock(), " " + parent + "\n");
  auto r = acquire_watcher_lock(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Watcher daemon is already running under PID: " + parent);
  EXPECT_EQ(read_text(lock()), " " + parent + "\n");
  EXPECT_EQ(running_watcher_pid(root), static_cast<uint32_t>(::getppid()));
}

TEST_F(WatcherLock, StaleOrUnreadableLocksAreTakenOver) {
  // Each text is one no live other watcher can be behind: the largest 32-bit value (taken here as
  // no live process), this process's own PID, letters, a negative, a value past 32 bits and an
  // empty file; each is overwritten with own.
  for (std::string stale : {std::string("4294967295"), own, std::string("letters"), std::string("-12"),
                            std::string("99999999999"), std::string("")}) {
    write_text(lock(), stale);
    ASSERT_TRUE(acquire_watcher_lock(root)) << stale;
    EXPECT_EQ(read_text(lock()), own) << stale;
  }
}

TEST_F(WatcherLock, ALockThatCannotBeReplacedIsAnError) {
  // A non-empty directory at the lock path makes writing the lock fail; the error must carry both
  // the path and the OS message.
  fs::create_directories(lock() / "inside");
  auto r = acquire_watcher_lock(root);
  ASSERT_FALSE(r);
  // What stands in the way is named, not the name being taken.
  EXPECT_NE(r.error().full().find("Cannot write watcher lock " + lock().string()), std::string::npos)
      << r.error().full();
  EXPECT_NE(r.error().full().find("Is a directory (os error 21)"), std::string::npos) << r.error().full();
}

TEST_F(WatcherLock, OfWatchersStartingTogetherExactlyOneWins) {
  write_text(lock(), "4294967295");  // stale: every contender sees it and tries to evict it
  constexpr int kContenders = 6;
  // The pipe is the release signal: children block on its read end until the parent closes the
  // write end, so the winner stays alive while the others test whether its PID is live, and none
  // can take over a lock whose holder has already exited.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kContenders; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(release[1]);
      // Exit status 0 marks a child that acquired the lock.
      int status = acquire_watcher_lock(root) ? 0 : 1;
      char byte;
      [[maybe_unused]] auto n = ::read(release[0], &byte, 1);  // stay alive until all have tried
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(release[0]);
  // Every contender has finished once the lock names a live child and the others have given up;
  // give them a bounded moment, then let them go.
  for (int i = 0; i < 200 && read_text(lock()) == "4294967295"; ++i) ::usleep(10000);
  ::usleep(300000);
  ::close(release[1]);
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a child that exited with 0 counts, and its PID must be what the lock file finally
    // holds; across six contenders exactly one may win.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++winners;
      EXPECT_EQ(read_text(lock()), std::to_string(pid));
    }
  }
  EXPECT_EQ(winners, 1);
}

// ---------------------------------------------------------------------------
// Own writes

TEST(OwnWrites, MatchesOnlyTheBytesLastWritten) {
  // remember stores a path with the bytes written there, and holds_own_bytes compares the file's
  // current bytes with that record; the path spelled with "./" below must still match.
  TempDir dir;
  fs::path file = dir / "CLAUDE.md";
  write_text(file, "v1");
  OwnWrites own;
  EXPECT_FALSE(own.holds_own_bytes(file));
  own.remember({{file, "v1"}});
  EXPECT_TRUE(own.holds_own_bytes(dir.path() / "." / "CLAUDE.md"));
  // Other content breaks the match until it is remembered in turn, and a removed file never
  // matches.
  write_text(file, "edited by an agent");
  EXPECT_FALSE(own.holds_own_bytes(file));
  own.remember({{file, "edited by an agent"}});
  EXPECT_TRUE(own.holds_own_bytes(file));
  fs::remove(file);
  EXPECT_FALSE(own.holds_own_bytes(file));
}

// ---------------------------------------------------------------------------
// File changes and commits against a real project folder

class DaemonSteps : public ::testing::Test {
 protected:
  // root is canonical, so resolved paths inside the project start with it; the manifest and local
  // schema must exist before any change is processed, and the pool is optional only because it is
  // made after construction.
  void SetUp() override {
    root = fs::canonical(dir.path());
    fs::create_directories(root / ".tavrin");
    ASSERT_TRUE(store::save_manifest(store::new_manifest("p", root, "rust"), root));
    auto p = store::apply_local_schema(root);
    ASSERT_TRUE(p) << p.error().full();
    pool.emplace(std::move(*p));
  }
  // Reads the ledger back from the manifest on disk; if it can't be read, the expectation fails
  // and the result is empty.
  std::vector<store::EvolutionEntry> ledger() {
    auto m = store::read_manifest(root);
    EXPECT_TRUE(m);
    return m ? m->evolution_ledger : std::vector<store::EvolutionEntry>{};
  }
  // Runs a one-value query and returns its first column, or -1 after a failed expectation.
  int64_t count(store::Sql sql) {
    auto row = pool->query_one(sql);
    EXPECT_TRUE(row) << row.error().full();
    return row ? row->int64(0) : -1;
  }
  // Feeds one path through the single-file pipeline, as a file event would.
  Result<void> change(const std::string& rel) { return process_file_change(root, *pool, root / rel); }

  TempDir dir;
  fs::path root;
  std::optional<store::DatabasePool> pool;
};

TEST_F(DaemonSteps, LedgerEntriesFollowTheSymbolCount) {
  // Trace: storing a, b and c gives "added 3"; a body edit keeping all three gives "modified
  // (symbols unchanged)"; cutting to a alone gives "removed 2".
  write_text(root / "src/a.rs", "fn a() {}\nfn b() {}\nfn c() {}\n");
  ASSERT_TRUE(change("src/a.rs"));
  write_text(root / "src/a.rs", "fn a() {}\nfn b() {}\nfn c() { 1 }\n");
  ASSERT_TRUE(change("src/a.rs"));
  write_text(root / "src/a.rs", "fn a() {}\n");
  ASSERT_TRUE(change("src/a.rs"));
  ASSERT_TRUE(change("src/a.rs"));  // unchanged bytes: no entry
  // The empty source file still gets an entry, while the .txt file is never indexed and gets none,
  // so six calls give four entries.
  write_text(root / "empty.rs", "");
  ASSERT_TRUE(change("empty.rs"));
  write_text(root / "notes.txt", "no source file: never indexed\n");
  ASSERT_TRUE(change("notes.txt"));

  auto entries = ledger();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].tweak, "`src/a.rs` — added 3 symbol(s)");
  EXPECT_EQ(entries[1].tweak, "`src/a.rs` — modified (symbols unchanged)");
  EXPECT_EQ(entries[2].tweak, "`src/a.rs` — removed 2 symbol(s)");
  EXPECT_EQ(entries[3].tweak, "`empty.rs` — modified (symbols unchanged)");
  EXPECT_EQ(entries[0].file_path, "src/a.rs");
  EXPECT_EQ(entries[0].reason, "Detected by tavrin watch file-change pipeline");
  // Only the length is checked, against a sample of the minute-precision UTC format, so the test
  // does not depend on the clock.
  EXPECT_EQ(entries[0].timestamp.size(), std::string("2026-01-01 00:00 UTC").size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE symbol_name = 'a'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE symbol_name = 'b'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE file_path LIKE '%notes.txt'"), 0);
}

TEST_F(DaemonSteps, TheLedgerKeepsTheNewestFifty) {
  auto seeded = store::update_manifest(root, [](store::TavrinManifest& m) -> Result<void> {
    // 49 seeded entries plus three changes of f.rs make 52; the ledger keeps 50, so old0 and old1
    // drop and old2 comes first.
    for (int i = 0; i < 49; ++i) m.evolution_ledger.push_back({"t", "old" + std::to_string(i), "x", "y"});
    return {};
  });
  ASSERT_TRUE(seeded);
  for (int i = 0; i < 3; ++i) {
    write_text(root / "f.rs", "// " + std::to_string(i));
    ASSERT_TRUE(change("f.rs"));
  }
  auto entries = ledger();
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front().file_path, "old2");  // the two oldest went
  EXPECT_EQ(entries.back().file_path, "f.rs");
}

TEST_F(DaemonSteps, PathsThatAreNoRegularFileInsideTheRootAreSkipped) {
  TempDir outside;
  write_text(outside / "secret.rs", "fn secret() {}\n");
  // link.rs points outside the root and must be skipped, while ok_link.rs points at a file inside
  // it and is indexed.
  fs::create_symlink(outside / "secret.rs", root / "link.rs");
  write_text(root / "inside.rs", "fn inside() {}\n");
  fs::create_symlink(root / "inside.rs", root / "ok_link.rs");
  fs::create_directories(root / "folder.rs");
  ASSERT_EQ(::mkfifo((root / "pipe.rs").c_str(), 0644), 0);

  // Each of these still returns success: a symlink out of the root, a directory, a FIFO (which
  // would block a reader with no writer) and a missing file give no units and no ledger entry.
  for (const char* rel : {"link.rs", "folder.rs", "pipe.rs", "missing.rs"}) EXPECT_TRUE(change(rel)) << rel;
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units"), 0);
  EXPECT_TRUE(ledger().empty());
  ASSERT_TRUE(change("ok_link.rs"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE symbol_name = 'inside'"), 1);
}

TEST_F(DaemonSteps, AFailedStoreIsAnErrorWithoutLedgerEntry) {
  // Without the table the store step fails; the pipeline must return that error and add no entry
  // for the unstored file.
  ASSERT_TRUE(pool->exec("DROP TABLE memory_units"));
  write_text(root / "a.rs", "fn a() {}\n");
  EXPECT_FALSE(change("a.rs"));
  EXPECT_TRUE(ledger().empty());
}

TEST_F(DaemonSteps, ABatchUnderAHeldWriteLockFailsOnlyItsChangedFiles) {
  write_text(root / "a.rs", "fn a() {}\n");
  ASSERT_TRUE(change("a.rs"));
  write_text(root / "b.rs", "fn b() {}\n");
  write_text(root / "c.rs", "fn c() {}\nfn c2() {}\n");
  const std::vector<fs::path> batch = {root / "a.rs", root / "b.rs", root / "missing.rs", root / "c.rs"};
  std::vector<store::EvolutionEntry> entries;
  // Runs the batch and lists each path's outcome in input order, requires every failure to come
  // from the held lock, and keeps the ledger entries the batch returns without saving them.
  auto outcomes = [&] {
    std::vector<ChangeOutcome> out;
    auto done = process_file_changes(root, *pool, batch);
    for (const auto& r : done.results) {
      out.push_back(r.outcome);
      if (r.outcome == ChangeOutcome::Failed) {
        EXPECT_NE(r.error->full().find("database is locked"), std::string::npos) << r.error->full();
      }
    }
    entries = done.ledger;
    return out;
  };
  using O = ChangeOutcome;
  {
    auto other = store::Connection::open(store::local_index_path(root));
    ASSERT_TRUE(other);
    // The other connection holds SQLite's write lock, so b.rs and c.rs fail while a.rs, indexed
    // with these bytes already, and missing.rs need no write and keep their outcomes.
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));  // as a long power-up transaction would
    EXPECT_EQ(outcomes(), (std::vector<O>{O::Unchanged, O::Failed, O::NotIndexable, O::Failed}));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE symbol_name IN ('b', 'c')"), 0);
  }
  // With the other connection out of scope, the same batch indexes b.rs and c.rs.
  EXPECT_EQ(outcomes(), (std::vector<O>{O::Unchanged, O::Indexed, O::NotIndexable, O::Indexed}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tweak, "`b.rs` — added 1 symbol(s)");
  EXPECT_EQ(entries[1].tweak, "`c.rs` — added 2 symbol(s)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE symbol_name IN ('b', 'c', 'c2')"), 3);
  // The caller saves a batch's entries in one go.
  EXPECT_EQ(ledger().size(), 1u);
  // The batch's entries were returned unsaved, so the manifest holds only a.rs's entry until this
  // call writes both.
  append_ledger_entries(root, entries);
  EXPECT_EQ(ledger().size(), 3u);
}

TEST_F(DaemonSteps, ARescanFindsWhatTheIndexDoesNotHoldAsItIs) {
  test::git_init(root);
  write_text(root / ".gitignore", ".env\nold/\n");
  // Four files are indexed with the same content; below, the tree changes without any event
  // reaching the daemon.
  for (const char* rel : {"src/edited.rs", "src/same.rs", "src/removed.rs", "gen/made.rs"}) {
    write_text(root / rel, "fn v1() {}\n");
    ASSERT_TRUE(change(rel));
  }
  write_text(root / "old/admitted.rs", "fn old() {}\n");  // ignored until the edit below
  write_text(root / "src/edited.rs", "fn v2() {}\n");  // no event reached the daemon
  fs::remove(root / "src/removed.rs");
  for (const char* rel : {"src/new.rs", "README.md", ".env", "target/debug/out.rs", ".github/ci.yml",
                          "notes.tmp"})
    write_text(root / rel, "x\n");
  fs::create_symlink("same.rs", root / "src/alias.rs");       // to a file of the tree: taken
  fs::create_symlink("nowhere.rs", root / "src/dangling.rs");  // to nothing: not taken
  fs::create_symlink("same.rs", root / "src/alias_txt");       // a name no language has
  // The selection changes: gen/ leaves, old/ enters, whatever the files' ages.
  write_text(root / ".gitignore", ".env\ngen/\n");
  // Out of step whichever way stored files are treated: new and linked files, old/admitted.rs now
  // that old/ is no longer ignored, and removed.rs and gen/made.rs, whose units remain for files
  // that are gone or now ignored.
  const std::set<std::string> selection = {"src/new.rs", "src/alias.rs", "old/admitted.rs",
                                           "src/removed.rs", "gen/made.rs"};
  struct Case {
    StoredFiles stored_files;
    std::set<std::string> out_of_step;
  } cases[] = {
      // Only the rescan that reads the stored files sees an edit no event reported.
      {StoredFiles::Compared, {"src/edited.rs"}},
      {StoredFiles::NotRead, {}},
  };
  for (auto& c : cases) {
    // A case's expected set is its own extra file plus the shared selection.
    c.out_of_step.insert(selection.begin(), selection.end());
    // The second argument is the folder walked; here it is the root itself.
    auto found = files_out_of_step(root, root, *pool, c.stored_files);
    ASSERT_TRUE(found) << found.error().full();
    std::set<std::string> rels, links;
    for (const auto& p : found->files) rels.insert(p.lexically_relative(root).generic_string());
    for (const auto& p : found->links) links.insert(p.lexically_relative(root).generic_string());
    EXPECT_EQ(rels, c.out_of_step);
    // Links are reported apart, the dangling one included, though only alias.rs is taken as a
    // file; alias_txt is in neither set.
    EXPECT_EQ(links, (std::set<std::string>{"src/alias.rs", "src/dangling.rs"}));
  }
  // Finding is not removing: the units stay until the change is taken.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE file_path LIKE '%removed.rs'"), 2);
}

// A rescan of one folder (one the daemon could not read before) takes what the walk
// of the root would take there: nothing from a folder the ignore files leave out,
// though its own walk starts inside it.
TEST_F(DaemonSteps, ARescanOfOneFolderTakesWhatTheWalkOfTheRootWould) {
  // .ignore names skipped/, so walks started at skipped or skipped/inner must still find nothing.
  write_text(root / ".ignore", "skipped/\n");
  write_text(root / "skipped/inner/a.rs", "fn a() {}\n");
  write_text(root / "taken/b.rs", "fn b() {}\n");
  const struct {
    const char* folder;
    std::set<std::string> out_of_step;
  } cases[] = {
      {"skipped", {}},
      {"skipped/inner", {}},
      {"taken", {"taken/b.rs"}},
  };
  for (const auto& c : cases) {
    auto found = files_out_of_step(root, root / c.folder, *pool, StoredFiles::Compared);
    ASSERT_TRUE(found) << found.error().full();
    std::set<std::string> rels;
    for (const auto& p : found->files) rels.insert(p.lexically_relative(root).generic_string());
    EXPECT_EQ(rels, c.out_of_step) << c.folder;
  }
}

TEST_F(DaemonSteps, CommitsAreRecordedOnceEachIncludingOnesAQuickSuccessionHid) {
  // Outside a repository the window knows no commits and indexing returns 0 instead of an error.
  CommitWindow none = commit_window(root, now_utc());  // not a repository
  EXPECT_TRUE(none.known_at_start.empty());
  auto r = index_git_commit(root, *pool, none);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, 0u);

  test::git_init(root);
  auto window = commit_window(root, now_utc() - std::chrono::seconds(2));
  EXPECT_EQ(index_git_commit(root, *pool, window), size_t{0});  // no commit yet

  write_text(root / "a.txt", "1");
  test::git(root, {"add", "a.txt"});
  test::git(root, {"commit", "-q", "-m", "first"});
  // Each call records only commits not stored yet, so the repeat below returns 0.
  EXPECT_EQ(index_git_commit(root, *pool, window), size_t{1});
  EXPECT_EQ(index_git_commit(root, *pool, window), size_t{0});  // already recorded

  test::git(root, {"commit", "-q", "--allow-empty", "-m", "second"});
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "third"});
  // Both commits made before one call are recorded, the earlier one included though HEAD now names
  // only the later.
  EXPECT_EQ(index_git_commit(root, *pool, window), size_t{2});

  auto rows = pool->query(
      "SELECT symbol_name, sha256, language, content, file_path, symbol_type, created_at, updated_at "
      "FROM memory_units WHERE unit_type = 'git_commit' ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].text(0), "first");
  EXPECT_EQ((*rows)[1].text(0), "second");
  EXPECT_EQ((*rows)[2].text(0), "third");
  std::string head = test::git(root, {"rev-parse", "HEAD"});
  // rev-parse output ends with a newline, dropped before comparing with the stored sha256 column.
  head.pop_back();
  EXPECT_EQ((*rows)[2].text(1), head);
  EXPECT_EQ((*rows)[2].text(2), "git");
  // content is "commit <id>", the author line and the message; file_path and symbol_type stay
  // NULL, and created_at equals updated_at with a +00:00 offset.
  EXPECT_EQ((*rows)[2].text(3), "commit " + head + "\nAuthor: Test\n\nthird");
  EXPECT_TRUE((*rows)[2].is_null(4));
  EXPECT_TRUE((*rows)[2].is_null(5));
  EXPECT_EQ((*rows)[2].text(6), (*rows)[2].text(7));
  EXPECT_NE((*rows)[2].text(6).find("+00:00"), std::string::npos);
}

TEST_F(DaemonSteps, NoCommitKnownAtTheStartIsEverRecorded) {
  test::git_init(root);
  for (const char* m : {"one", "two"}) test::git(root, {"commit", "-q", "--allow-empty", "-m", m});
  test::git(root, {"checkout", "-q", "-b", "other"});
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "elsewhere"});
  // one, two and elsewhere exist before the window is taken, so none of them may ever be recorded.
  test::git(root, {"checkout", "-q", "main"});
  // Started a minute ago, so commit times hide nothing: only what the refs held counts.
  auto window = commit_window(root, now_utc() - std::chrono::minutes(1));
  auto recorded = [&] {
    std::vector<std::string> out;
    auto rows = pool->query(
        "SELECT symbol_name FROM memory_units WHERE unit_type = 'git_commit' ORDER BY rowid");
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& row : *rows) out.push_back(row.text(0));
    return out;
  };
  struct Step {
    std::vector<std::string> git;  // run before the commit event; empty: none
    size_t recorded;
  } steps[] = {
      {{}, 0},                                                       // git writes COMMIT_EDITMSG first
      {{"checkout", "-q", "other"}, 0},                              // a branch that existed
      {{"commit", "-q", "--allow-empty", "-m", "new on other"}, 1},  // only the new commit
      {{"checkout", "-q", "main"}, 0},
      {{"merge", "-q", "--ff-only", "other"}, 0},  // onto a commit already recorded
  };
  // Each step runs its git command, if any, then one commit event; checkouts and a fast-forward
  // onto known commits record nothing.
  for (const auto& step : steps) {
    if (!step.git.empty()) test::git(root, step.git);
    auto r = index_git_commit(root, *pool, window);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, step.recorded) << (step.git.empty() ? "" : step.git.back());
  }
  // A catch-up of several commits made before one event records them all.
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "a"});
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "b"});
  EXPECT_EQ(index_git_commit(root, *pool, window), size_t{2});
  EXPECT_EQ(recorded(), (std::vector<std::string>{"new on other", "a", "b"}));
}

// Commits HEAD was moved to and then away from before the event is taken (one
// command: `checkout -b x && commit && checkout main`) are still recorded, each
// once: HEAD's reflog names them. A checkout of branches that exist records nothing.
TEST_F(DaemonSteps, CommitsLeftBeforeTheEventAreFoundInHeadsReflog) {
  test::git_init(root);
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "base"});
  // old marks base, so the cherry-pick step can branch from it.
  test::git(root, {"branch", "old"});
  auto window = commit_window(root, now_utc() - std::chrono::minutes(1));
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> git;
    std::vector<std::string> recorded;
  } steps[] = {
      {"a new branch left at once",
       {{"checkout", "-q", "-b", "feat2"}, {"commit", "-q", "--allow-empty", "-m", "on feat2"}, {"checkout", "-q", "main"}},
       {"on feat2"}},
      {"a branch deleted at once",
       {{"checkout", "-q", "-b", "tmp"},
        {"commit", "-q", "--allow-empty", "-m", "on tmp"},
        {"checkout", "-q", "main"},
        {"branch", "-q", "-D", "tmp"}},
       {"on tmp"}},
      {"a detached HEAD left at once",
       {{"checkout", "-q", "--detach"}, {"commit", "-q", "--allow-empty", "-m", "detached"}, {"checkout", "-q", "main"}},
       {"detached"}},
      {"an amend on a branch left at once",
       {{"checkout", "-q", "feat2"}, {"commit", "-q", "--amend", "--allow-empty", "-m", "amended"}, {"checkout", "-q", "main"}},
       {"amended"}},
      {"a cherry-pick on a new branch left at once",
       {{"checkout", "-q", "-b", "picks", "old"}, {"cherry-pick", "--allow-empty", "-x", "feat2"}, {"checkout", "-q", "main"}},
       {"amended"}},
      {"checkouts of branches that exist", {{"checkout", "-q", "old"}, {"checkout", "-q", "feat2"}, {"checkout", "-q", "main"}}, {}},
      {"a merge commit", {{"merge", "-q", "--no-ff", "-m", "merged", "picks"}}, {"merged"}},
  };
  // seen counts commit rows before a step, so rows past it are exactly what that step added.
  size_t seen = 0;
  for (const auto& step : steps) {
    for (const auto& args : step.git) test::git(root, args);
    auto r = index_git_commit(root, *pool, window);
    ASSERT_TRUE(r) << step.what << ": " << r.error().full();
    auto rows = pool->query("SELECT symbol_name FROM memory_units WHERE unit_type = 'git_commit' ORDER BY rowid");
    ASSERT_TRUE(rows);
    std::vector<std::string> added;
    for (size_t i = seen; i < rows->size(); ++i) added.push_back((*rows)[i].text(0));
    seen = rows->size();
    EXPECT_EQ(added, step.recorded) << step.what;
    // The returned count must equal the number of rows added.
    EXPECT_EQ(*r, step.recorded.size()) << step.what;
  }
}

// Commits kept while the index could not take them are recorded by their ids, in
// order, even once HEAD has moved elsewhere; one recorded already, or no longer in
// the repository, records nothing and stops none of the others.
TEST_F(DaemonSteps, KeptCommitsAreRecordedByIdWhereverHeadIsNow) {
  test::git_init(root);
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "base"});
  auto window = commit_window(root, now_utc() - std::chrono::minutes(1));
  test::git(root, {"checkout", "-q", "-b", "topic"});
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "kept one"});
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "kept two"});
  // Taken while topic is checked out, the ids are the two topic commits the window had not seen.
  auto ids = new_commit_ids(root, window);
  ASSERT_TRUE(ids) << ids.error().full();
  ASSERT_EQ(ids->size(), 2u);
  test::git(root, {"checkout", "-q", "main"});

  // The bad id goes first to show it stops none of the ids after it.
  std::vector<std::string> kept{std::string(40, 'a')};  // never in the repository
  kept.insert(kept.end(), ids->begin(), ids->end());
  // Two of the three ids are recorded; a repeat records none, since both are stored already.
  EXPECT_EQ(record_commit_ids(root, *pool, kept), size_t{2});
  EXPECT_EQ(record_commit_ids(root, *pool, kept), size_t{0});
  auto rows = pool->query("SELECT symbol_name FROM memory_units WHERE unit_type = 'git_commit' ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text(0), "kept one");
  EXPECT_EQ((*rows)[1].text(0), "kept two");
}

}  // namespace
}  // namespace tavrin::daemon
