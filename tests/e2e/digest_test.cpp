// `tavrin digest` over a sandboxed personal memory and tool-call ledger.
#include <gtest/gtest.h>

#include "common/time.h"
#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

// Substring test: the assertions match single fragments of the multi-line report, not the whole
// output.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Each test gets a fresh Sandbox, so the memory and the audit ledger start empty in every test.
class DigestE2E : public ::testing::Test {
 protected:
  Sandbox box;

  // Options are taken by value so that the subcommand can be put in front; for example,
  // digest({"-d", "3"}) runs `tavrin digest -d 3` in the sandbox.
  ProcessResult digest(std::vector<std::string> options = {}) {
    options.insert(options.begin(), "digest");
    return box.tavrin(options);
  }
  // A failed ASSERT here returns only from this helper, so the calling test goes on and its later
  // checks also fail.
  void sessions(const std::vector<std::string>& options) {
    std::vector<std::string> args{"sessions"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(box.tavrin(args).status, 0);
  }
  // A ledger row stamped now in the per-user audit.jsonl that another tool keeps.
  void ledger_row(const std::string& tool) {
    // The ledger file lives under the sandbox home, not in a project, and is opened through
    // store::DatabasePool as a database with an audit_log table.
    auto db = store::DatabasePool::open(box.home() / ".tavrin" / "audit.jsonl");
    ASSERT_TRUE(db);
    // IF NOT EXISTS lets ledger_row be called more than once on the same sandbox without failing.
    ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS audit_log (tool TEXT, args_json TEXT, timestamp TEXT, result_summary TEXT)"));
    // args_json is always '{}' and result_summary always 'done', which is why the tests expect
    // "done" under the tool name; the current-time stamp keeps the row inside every window the
    // tests use.
    ASSERT_TRUE(db->execute("INSERT INTO audit_log VALUES (?, '{}', ?, 'done')", tool,
                            format_rfc3339(now_utc())));
  }
};

// Even with nothing stored, digest exits 0, writes nothing to stderr and uses the 7-day window
// when -d is not given.
TEST_F(DigestE2E, EmptyMemoryGivesTheNothingFoundReport) {
  auto r = digest();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "  🧠 TAVRIN™ MEMORY DIGEST  (last 7 days)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  ○ No memory entries found for the last 7 days.\n")) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(DigestE2E, EpisodesGoalsAndTheLedger) {
  // The importance is above 10: the expected line prints "15/10" as given, but only ten stars.
  sessions({"--episode", "fixed the login timeout", "--importance", "15"});
  sessions({"--goal", "ship the release"});

  auto all = digest();
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(has(all.out, " UTC  fixed the login timeout\n           Importance: 15/10 ★★★★★★★★★★\n")) << all.out;
  EXPECT_TRUE(has(all.out, " UTC  Goal: ship the release\n           Status: ACTIVE\n")) << all.out;
  // The count covers both the episode and the goal.
  EXPECT_TRUE(has(all.out, "  ✓ Total entries: 2  |")) << all.out;

  // --ledger keeps only ledger rows: none without audit.jsonl, whatever the memory holds.
  EXPECT_TRUE(has(digest({"--ledger"}).out, "No memory entries found for the last 7 days."));
  // Writing the first row creates the ledger, so the next --ledger run has exactly one entry and
  // shows none of the memory entries.
  ledger_row("search_symbols");
  auto ledger = digest({"--ledger"});
  EXPECT_TRUE(has(ledger.out, "  🔗 [LEDGER] ")) << ledger.out;
  EXPECT_TRUE(has(ledger.out, "  MCP Tool Invoked: search_symbols\n           done\n")) << ledger.out;
  EXPECT_FALSE(has(ledger.out, "login timeout"));
  EXPECT_TRUE(has(ledger.out, "  ✓ Total entries: 1  |")) << ledger.out;
}

// The goal is expected on every run that exits 0, even with -d 0, because goals are not filtered
// by age; episodes are.
TEST_F(DigestE2E, DayCounts) {
  sessions({"--episode", "recorded a moment ago"});
  sessions({"--goal", "a goal of any age"});
  const std::string range_error = "Error: Invalid value {} for --days: expected a number of days from 0 to ";
  // One case per -d value: the expected exit status, a fragment looked for on stdout when the
  // status is 0 and on stderr otherwise, and whether the fresh episode appears.
  const struct {
    std::string days;
    int status;
    std::string shown;  // on stdout (status 0) or stderr
    bool episode_shown;
  } cases[] = {
      {"0", 0, "(last 0 days)", false},  // the cut-off is now: goals only
      {"3650", 0, "(last 3650 days)", true},
      {"-1", 1, "Error: Invalid value -1 for --days: expected a number of days from 0 to ", false},
      {"1000000", 1, "Error: Invalid value 1000000 for --days", false},
      {"9223372036854775807", 1, "Error: Invalid value 9223372036854775807 for --days", false},
      {"99999999999999999999", 2, "--days", false},  // beyond 64 bits: a usage error
  };
  for (const auto& c : cases) {
    auto r = digest({"-d", c.days});
    // Each message carries the -d value and both streams, so a failing case can be told from the
    // others.
    EXPECT_EQ(r.status, c.status) << c.days << "\n" << r.out << r.err;
    EXPECT_TRUE(has(c.status == 0 ? r.out : r.err, c.shown)) << c.days << "\n" << r.out << r.err;
    EXPECT_EQ(has(r.out, "recorded a moment ago"), c.episode_shown) << c.days;
    // No report reaches stdout on a failed run, so the goal shows exactly when the status is 0.
    EXPECT_EQ(has(r.out, "Goal: a goal of any age"), c.status == 0) << c.days;
  }
}

TEST_F(DigestE2E, ExportWritesTheMarkdownThroughARename) {
  sessions({"--episode", "chose SQLite for the ledger", "--importance", "8"});
  ledger_row("get_impact_graph");
  fs::path folder = box.make_dir("out");
  fs::path out = folder / "digest.md";
  // A file already at the target shows that the export replaces it.
  write_text(out, "an older digest");

  // Both entries were written just now, so a 3-day window still holds both, and the confirmation
  // reports 2 entries.
  auto r = digest({"-e", out.string(), "-d", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\n  ✓ Memory Digest exported to: " + out.string() + "\n\n  🔗 2 entries")) << r.out;
  // With -e the report goes only to the file; stdout holds just the confirmation and the count.
  EXPECT_FALSE(has(r.out, "TAVRIN™ MEMORY DIGEST"));
  std::string md = read_text(out);
  EXPECT_TRUE(md.starts_with("# TAVRIN™ Memory Digest — ")) << md;
  EXPECT_TRUE(has(md, "\n> Period: last 3 days\n\n---\n\n")) << md;
  size_t memory = md.find("### 🧠 MEMORY\n\n| Timestamp | Event | Detail |\n|-----------|-------|--------|\n| `");
  size_t ledger = md.find("### 🔗 LEDGER\n\n");
  ASSERT_NE(memory, std::string::npos) << md;
  ASSERT_NE(ledger, std::string::npos) << md;
  // The memory table must come before the ledger section.
  EXPECT_LT(memory, ledger);
  // Importance 8 gives eight stars, so stars match the number when it is 10 or less.
  EXPECT_TRUE(has(md, " UTC` | chose SQLite for the ledger | Importance: 8/10 ★★★★★★★★ |\n")) << md;
  EXPECT_TRUE(has(md, " UTC` | MCP Tool Invoked: get_impact_graph | done |\n")) << md;
  EXPECT_TRUE(md.ends_with("Total entries: 2_\n")) << md;
  // Only digest.md may remain as a regular file in the folder, so nothing written beside it on the
  // way to the rename is left behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temp file is left beside the export";

  // The parent directory does not exist, so the export fails with status 1, the OS error text on
  // stderr, and no claim of success on stdout.
  auto failed = digest({"-e", (folder / "missing" / "d.md").string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(has(failed.err, "Error: No such file or directory (os error 2)")) << failed.err;
  EXPECT_FALSE(has(failed.out, "exported"));
}

}  // namespace
}  // namespace tavrin::test
