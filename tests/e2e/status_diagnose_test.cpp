// `status` and `diagnose`, end to end: outside a project, on projects made
// with `power-up`, and with the index, the loop events and the watcher lock in
// the states a user meets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/time.h"
#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// One line of `diagnose` as it is printed without colour.
std::string diag_row(const char* mark, const char* label, const std::string& detail) {
  // `{:<22}` pads the label to 22 columns. For example, "Local DB" (8 characters) gets 14 spaces
  // plus the separator, which is the literal row checked in the unopenable-index test.
  return fmt::format("  {}  {:<22} {}\n", mark, label, detail);
}
std::string status_row(const char* label, const std::string& value) {
  return fmt::format("  {:<20} {}\n", label, value);
}

// What the command printed after the banner.
std::string report_of(const std::string& out) {
  // Text after the banner's last line. If the banner is absent, the whole output is returned, so
  // exact comparisons still fail with the full text shown.
  const std::string tail = "for AI Coding Agents\n\n";
  size_t at = out.find(tail);
  return at == std::string::npos ? out : out.substr(at + tail.size());
}

// Folder of the built program. Every PATH check compares against it.
const fs::path kBinaryFolder = tavrin_binary().parent_path();
// Printed only when the check fails, so tests assert that it is present or absent, always opposite
// to the "found" line.
const std::string kPathHint =
    "\n  ⚠  tavrin is NOT on your system PATH.\n";

// `root` is a project folder inside the sandbox, and `index` is where that project's local
// database belongs.
class StatusDiagnose : public ::testing::Test {
 protected:
  Sandbox box;
  fs::path root = box.make_dir("proj");
  fs::path index = root / ".tavrin" / "index.sqlite";

  // A small indexed project in a git repository on branch "feature-x".
  void power_up() {
    write_text(root / "src" / "lib.rs", "/// Adds.\npub fn add(a: i32, b: i32) -> i32 { a + b }\n");
    write_text(root / "app.py", "class Shape:\n    def area(self):\n        return 0\n");
    write_text(root / "util.py", "def ratio(a, b):\n    return a / b\n");
    git_init(root);
    // The branch is named before the commit, so status can report "feature-x".
    git(root, {"checkout", "-q", "-b", "feature-x"});
    git(root, {"add", "."});
    git(root, {"commit", "-q", "-m", "first"});
    // ASSERT in a void helper returns only from the helper. The calling test goes on after a
    // failed power-up.
    auto r = box.tavrin({"power-up", root.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Runs from `root/src`, so finding the project requires a search of parent folders. The folder
  // is created because tests that only `init` have no src. PATH is replaced, so the check sees
  // only the folders given.
  ProcessResult run(const std::string& command, const std::string& path_variable = "/usr/bin") {
    RunOptions o = in_dir(root / "src");
    fs::create_directories(o.cwd);
    o.env["PATH"] = path_variable;
    return box.tavrin({command}, o);
  }
  int64_t count(const fs::path& db, store::Sql sql) {
    // Opened read-only so that counting cannot change the index. Yields -1 when no row comes back.
    auto pool = store::DatabasePool::open(db, {.mode = store::OpenMode::ReadOnly});
    EXPECT_TRUE(pool.has_value());
    auto row = pool->query_one(sql);
    return row ? row->int64(0) : -1;
  }
  void set_stored_last_access(Timestamp t) {
    fs::path file = root / ".tavrin" / "tavrin_manifest.json";
    // ordered_json keeps the manifest's keys in their order when it is written back with dump(2).
    auto m = nlohmann::ordered_json::parse(read_text(file));
    m["last_accessed"] = format_rfc3339(t, UtcSuffix::Z);
    write_text(file, m.dump(2));
  }
  Timestamp stored_last_access() {
    auto m = nlohmann::json::parse(read_text(root / ".tavrin" / "tavrin_manifest.json"));
    // Dereferences the parse result unchecked, so the stored value must be valid RFC 3339.
    return *parse_rfc3339(m["last_accessed"].get<std::string>());
  }
};

TEST_F(StatusDiagnose, OutsideAProjectBothGuideTheUserAndCreateNothing) {
  fs::path empty = box.make_dir("empty");
  RunOptions o = in_dir(empty);
  o.env["PATH"] = "/usr/bin";
  auto status = box.tavrin({"status"}, o);
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(report_of(status.out).starts_with(
      "⚠ No Tavrin project detected in current directory or parents.\n"
      "  Run tavrin init to initialize, or tavrin restore to restore.\n" + kPathHint))
      << status.out;
  // The hint names the binary folder in an `export PATH` line the user can paste.
  EXPECT_TRUE(contains(status.out, "export PATH=\"$PATH:" + kBinaryFolder.string() + "\""));

  auto diagnose = box.tavrin({"diagnose"}, o);
  ASSERT_EQ(diagnose.status, 0) << diagnose.err;
  // The whole diagnose report is compared exactly: every row is a warning or info, and there is no
  // fail row.
  EXPECT_EQ(report_of(diagnose.out),
            "\n  TAVRIN DIAGNOSTIC REPORT\n"
            "  ════════════════════════════════════════════════════\n" +
                diag_row("⚠", "Binary on PATH", "Not on PATH — add: " + kBinaryFolder.string()) +
                diag_row("⚠", "Global DB", "Not found — run `tavrin init` in a project") +
                diag_row("⚠", "Local DB", "No project in scope — run from project dir") +
                diag_row("⚠", "Loop Guardian", "No project in scope") +
                diag_row("ℹ", "Watcher Process",
                         "No persistent daemon — watcher runs in foreground via `tavrin watch`") +
                "  ════════════════════════════════════════════════════\n\n");
  // Neither command created the per-user folder or wrote into the working folder.
  EXPECT_FALSE(fs::exists(box.home() / ".tavrin"));
  EXPECT_TRUE(fs::is_empty(empty));
}

TEST_F(StatusDiagnose, PathCheckComparesFoldersNotTexts) {
  const std::string folder = kBinaryFolder.string();
  // Entries count as the binary folder regardless of trailing or doubled slashes and empty
  // entries. A quoted entry, the folder's parent ("/.."), a text prefix one character short, and
  // an empty PATH do not count.
  const std::pair<std::string, bool> cases[] = {
      {"/usr/bin:" + folder, true},
      {folder + "/:/usr/bin", true},
      {"::" + folder + "//", true},
      {"", false},
      {"\"" + folder + "\"", false},
      {folder + "/..", false},
      {folder.substr(0, folder.size() - 1), false},
  };
  fs::path empty = box.make_dir("empty");
  for (const auto& [path_variable, found] : cases) {
    RunOptions o = in_dir(empty);
    o.env["PATH"] = path_variable;
    auto r = box.tavrin({"status"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contains(r.out, "  PATH:                  tavrin binary found on PATH ✓\n"), found)
        << path_variable << "\n" << r.out;
    // The hint appears exactly when the "found" line does not.
    EXPECT_EQ(contains(r.out, kPathHint), !found) << path_variable;
    auto d = box.tavrin({"diagnose"}, o);
    EXPECT_EQ(contains(d.out, diag_row("✓", "Binary on PATH", "Found in PATH")), found)
        << path_variable << "\n" << d.out;
  }
}

// An install that links to the built program (~/.local/bin/tavrin -> build/tavrin)
// is found by the shell, so it counts as on PATH; a `tavrin` that is some other
// program does not.
TEST_F(StatusDiagnose, PathCheckFollowsLinksToThisProgram) {
  const fs::path bin = box.make_dir("bin");
  // `bin/tavrin` links straight to the program, and `chain/tavrin` links to that link, two hops
  // away.
  fs::create_symlink(tavrin_binary(), bin / "tavrin");
  const fs::path chain = box.make_dir("chain");
  fs::create_symlink(bin / "tavrin", chain / "tavrin");
  const fs::path linked_folder = box.root() / "linked-build";
  // A folder link whose target is the build folder itself.
  fs::create_directory_symlink(kBinaryFolder, linked_folder);
  const fs::path other = box.make_dir("other");
  // An executable script named tavrin, a program other than this one.
  write_text(other / "tavrin", "#!/bin/sh\n");
  fs::permissions(other / "tavrin", fs::perms::owner_all);
  const fs::path elsewhere = box.make_dir("elsewhere");
  fs::create_symlink(other / "tavrin", elsewhere / "tavrin");
  const fs::path dangling = box.make_dir("dangling");
  // Its target does not exist.
  fs::create_symlink(box.root() / "missing", dangling / "tavrin");
  const fs::path named_otherwise = box.make_dir("named-otherwise");
  // It points at this program under a different name.
  fs::create_symlink(tavrin_binary(), named_otherwise / "tvr");

  // A link resolving to this program counts even through two links or a linked folder. Another
  // program, a link to it, a dangling link and a differently named link do not.
  const std::pair<std::string, bool> cases[] = {
      {"/usr/bin:" + bin.string(), true},
      {chain.string() + "/", true},
      {linked_folder.string(), true},
      {"/usr/bin:" + other.string(), false},
      {elsewhere.string(), false},
      {dangling.string(), false},
      {named_otherwise.string(), false},
  };
  fs::path empty = box.make_dir("empty");
  for (const auto& [path_variable, found] : cases) {
    SCOPED_TRACE(path_variable);
    RunOptions o = in_dir(empty);
    o.env["PATH"] = path_variable;
    auto status = box.tavrin({"status"}, o);
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(contains(status.out, "  PATH:                  tavrin binary found on PATH ✓\n"), found)
        << status.out;
    EXPECT_EQ(contains(status.out, kPathHint), !found) << status.out;
    auto diagnose = box.tavrin({"diagnose"}, o);
    EXPECT_EQ(contains(diagnose.out, diag_row("✓", "Binary on PATH", "Found in PATH")), found)
        << diagnose.out;
  }
  // `init` runs the same check.
  RunOptions o = in_dir(root);
  // `bin` comes first, so init's own check should find the program through the link.
  o.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  auto init = box.tavrin({"init"}, o);
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(contains(init.out, "tavrin binary found on PATH ✓")) << init.out;
  EXPECT_FALSE(contains(init.out, "NOT on your system PATH")) << init.out;
}

TEST_F(StatusDiagnose, AnIndexedProjectShowsItsFactsAndTheLastAccessBeforeThisOne) {
  power_up();
  // The three indexed files give more than two memory units.
  const int64_t units = count(index, "SELECT COUNT(*) FROM memory_units");
  ASSERT_GT(units, 2);
  // The stored access is moved 3h10m back, and it is printed as "3h ago", in whole hours.
  set_stored_last_access(now_utc() - std::chrono::hours(3) - std::chrono::minutes(10));
  auto id = nlohmann::json::parse(read_text(root / ".tavrin/tavrin_manifest.json"))["id"];

  // PATH is exactly the binary folder, so the report ends with the "found" line.
  auto r = run("status", kBinaryFolder.string());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string rule = "──────────────────────────────────────────────────";
  // The entire report is compared, and it shows the access stored before this run.
  EXPECT_EQ(report_of(r.out),
            "\n  " + rule + "\n  ◉ proj  (python)\n  " + rule + "\n" +
                status_row("Project ID:", id.get<std::string>()) +
                status_row("Root:", root.string()) + status_row("Git Branch:", "feature-x") +
                status_row("Memory Units:", std::to_string(units)) +
                status_row("Last Accessed:", "3h ago") +
                status_row("Loop Guard:",
                           "Inactive — no watcher running (start `tavrin watch`)") +
                "  " + rule + "\n\n" + "  PATH:                  tavrin binary found on PATH ✓\n");
  // This access is recorded for the next command.
  EXPECT_LT(now_utc() - stored_last_access(), std::chrono::minutes(10));

  auto d = run("diagnose");
  ASSERT_EQ(d.status, 0) << d.err;
  // The per-user global index under the sandbox home is reported by its full path.
  EXPECT_TRUE(contains(d.out, diag_row("✓", "Global DB",
                                       (box.home() / ".tavrin/global_index.sqlite").string())))
      << d.out;
  EXPECT_TRUE(contains(d.out, diag_row("✓", "Local DB", fmt::format("{} memory units indexed",
                                                                     units))))
      << d.out;
  EXPECT_TRUE(contains(d.out, diag_row("✓", "Loop Guardian", "No active loop events"))) << d.out;
}

TEST_F(StatusDiagnose, UnresolvedLoopEventsAreCountedAndAnEmptyIndexIsFlagged) {
  // Only `init` runs, so the index exists but holds no memory units.
  ASSERT_EQ(box.tavrin({"init"}, in_dir(root)).status, 0);
  {
    auto pool = store::DatabasePool::open(index, {.mode = store::OpenMode::ReadWrite});
    ASSERT_TRUE(pool.has_value());
    // The flags 0, 1 and 0 make three events, one terminated, so two stay unresolved. `?1` binds
    // each flag, and `randomblob` gives each row a distinct id.
    for (int terminated : {0, 1, 0})
      ASSERT_TRUE(pool->execute("INSERT INTO loop_events (id, pattern, count, first_seen, "
                                "last_seen, terminated) VALUES (hex(randomblob(8)), 'src/a.rs', "
                                "5, '', '', ?1)",
                                terminated));
  }
  auto d = run("diagnose");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(contains(d.out, diag_row("⚠", "Local DB", "0 units — run `tavrin watch` to index")))
      << d.out;
  EXPECT_TRUE(contains(d.out, diag_row("⚠", "Loop Guardian", "2 unresolved loop event(s)")))
      << d.out;
}

TEST_F(StatusDiagnose, AMissingIndexIsReportedAndNeverCreated) {
  power_up();
  // The project manifest stays but the index file is gone.
  fs::remove(index);
  auto s = run("status");
  ASSERT_EQ(s.status, 0) << s.err;
  // Status still succeeds and reports zero units instead of failing.
  EXPECT_TRUE(contains(s.out, status_row("Memory Units:", "0"))) << s.out;
  auto d = run("diagnose");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(contains(d.out, diag_row("⚠", "Local DB", "Not found — run `tavrin watch`") +
                                  diag_row("⚠", "Loop Guardian", "DB unavailable — cannot audit")))
      << d.out;
  // Neither command recreated the missing index.
  EXPECT_FALSE(fs::exists(index));
}

// Something that is not a database where the index belongs: status fails,
// diagnose shows the failure and leaves out the loop-event row.
TEST_F(StatusDiagnose, AnIndexThatCannotBeOpenedFailsStatusAndIsAFailRowInDiagnose) {
  power_up();
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a folder", [&] { fs::create_directory(index); }},
      {"a text file", [&] { write_text(index, "not a database, just text long enough\n"); }},
  };
  for (const auto& [what, make] : cases) {
    // Clears the previous case's folder or file so that `make` can create its own object.
    fs::remove(index);
    make();
    auto s = run("status");
    EXPECT_EQ(s.status, 1) << what;
    EXPECT_TRUE(s.err.starts_with("Error: Cannot open local DB: " + index.string() +
                                  "\n\nCaused by:\n"))
        << what << "\n" << s.err;
    // Status fails before it prints any project facts.
    EXPECT_FALSE(contains(s.out, "Memory Units")) << what;
    auto d = run("diagnose");
    EXPECT_EQ(d.status, 0) << what;
    EXPECT_TRUE(contains(d.out, "  ✗  Local DB               Cannot open: ")) << what << d.out;
    // Once the index cannot be opened, diagnose omits the loop-event row but still prints the rows
    // after it.
    EXPECT_FALSE(contains(d.out, "Loop Guardian")) << what;
    EXPECT_TRUE(contains(d.out, "Watcher Process")) << what;
  }
  // The last case's text file is still a regular file, so neither command replaced it.
  EXPECT_TRUE(fs::is_regular_file(index));  // left as it was
}

TEST_F(StatusDiagnose, AGlobalIndexThatCannotBeReadIsNotReportedHealthy) {
  // A folder at the global index path cannot be opened as a database.
  fs::create_directories(box.home() / ".tavrin" / "global_index.sqlite");
  auto d = run("diagnose");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(contains(d.out, "  ✗  Global DB              Cannot open: ")) << d.out;
}

TEST_F(StatusDiagnose, TheLoopGuardIsActiveOnlyWhileALiveWatcherHoldsTheLock) {
  ASSERT_EQ(box.tavrin({"init"}, in_dir(root)).status, 0);
  // `--version` exits at once, so after the wait its pid belongs to an ended process.
  auto ended = box.start_tavrin({"--version"});
  ASSERT_TRUE(ended->wait_exit(std::chrono::seconds(30)).has_value());
  // The test process itself is alive while the commands run.
  const std::string live = std::to_string(::getpid());  // this test process
  const std::pair<std::string, bool> cases[] = {
      {live, true},
      {std::to_string(ended->pid()), false},  // a process that has ended
      {"not a pid", false},
  };
  fs::path lock = root / ".tavrin" / "watcher.lock";
  for (const auto& [text, active] : cases) {
    write_text(lock, text);
    auto s = run("status");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(contains(s.out, status_row("Loop Guard:", "Active ✓")), active) << text << s.out;
    auto d = run("diagnose");
    // Only a live pid in the lock makes diagnose report the foreground watcher.
    EXPECT_EQ(contains(d.out, diag_row("ℹ", "Watcher Process",
                                       "Running in foreground — PID " + live +
                                           " holds the watcher lock")),
              active)
        << text << d.out;
    EXPECT_EQ(read_text(lock), text);  // neither command touches the lock
  }
  fs::remove(lock);
  // With no lock file, status reports that the guard is inactive.
  EXPECT_TRUE(contains(run("status").out, status_row("Loop Guard:", "Inactive — no watcher running "
                                                                   "(start `tavrin watch`)")));
}

}  // namespace
}  // namespace tavrin::test
