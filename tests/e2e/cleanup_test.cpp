// `cleanup`, end to end: compaction of both databases (also while another
// process holds one of them), and the rotation of the focus log at and above
// its 10 MiB threshold.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/time.h"
#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

using nlohmann::ordered_json;

// Everything up to and including the banner's closing "for AI Coding Agents" line and the blank
// line after it is cut away, so tests compare only the maintenance report. If that marker is
// absent, the whole output comes back unchanged.
std::string report_of(const std::string& out) {
  const std::string tail = "for AI Coding Agents\n\n";
  size_t at = out.find(tail);
  return at == std::string::npos ? out : out.substr(at + tail.size());
}

// This is 10 MiB = 10485760 bytes. Rotation happens only when the log is strictly larger, so a log
// of kThreshold + 1 bytes is reported as 10485761 bytes.
constexpr size_t kThreshold = 10 * 1024 * 1024;
const std::string kStart = "\n⚙ Running storage maintenance & vacuum protocol...\n\n";
const std::string kEnd = "\n✓ Maintenance protocols complete. Storage optimized.\n\n";

// Builds the exact expected report: each step's label followed by its outcome word, between the
// fixed kStart and kEnd lines. The log outcome is a std::string because it can carry warning and
// progress lines before its final word, e.g. "  ⚠ ... Rotating...\nSuccess".
std::string report(const char* global, const char* local, const std::string& log) {
  return kStart + "  Optimizing global registry database... " + global +
         "\n  Optimizing local index database... " + local +
         "\n  Evaluating log rotation policy... " + log + "\n" + kEnd;
}

// RFC 3339 text of `t` written with the offset `hours` east of UTC.
std::string with_offset(Timestamp t, int hours) {
  // Shifting the instant by `hours` and then formatting it as UTC gives the wall-clock time at
  // that offset. For example, t = 12:00Z with hours = -5 gives "07:00:00-05:00", the same instant.
  // The sign is chosen separately and the absolute value is zero-padded by {:02}.
  return format_utc(t + std::chrono::hours(hours), "%Y-%m-%dT%H:%M:%S") +
         fmt::format("{}{:02}:00", hours < 0 ? '-' : '+', std::abs(hours));
}

class Cleanup : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so `box` must come first: every path below is
  // derived from the sandbox's folders.
  Sandbox box;
  fs::path root = box.make_dir("proj");
  fs::path index = root / ".tavrin" / "index.sqlite";
  // The global registry lives under the sandbox's home folder, outside the project, while the
  // index and both logs live in the project's .tavrin folder.
  fs::path global = box.home() / ".tavrin" / "global_index.sqlite";
  fs::path log = root / ".tavrin" / "intent_log.json";
  fs::path old_log = root / ".tavrin" / "intent_log.old.json";

  // Writes a Rust file and a Python file that both define Shape and area, so the index holds at
  // least two units matching each term. An ASSERT here ends only this helper, not the calling
  // test.
  void power_up() {
    write_text(root / "src" / "lib.rs", "pub struct Shape { pub w: u32 }\npub fn area() -> u32 { 1 }\n");
    write_text(root / "app.py", "class Shape:\n    def area(self):\n        return 0\n");
    auto r = box.tavrin({"power-up", root.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Runs from the project folder, because the command looks for its project from the current
  // directory.
  ProcessResult cleanup() { return box.tavrin({"cleanup"}, in_dir(root)); }
  // Each call opens a new read-write pool on `file`, so consecutive queries use separate
  // connections.
  store::DatabasePool db(const fs::path& file) {
    auto pool = store::DatabasePool::open(file, {.mode = store::OpenMode::ReadWrite});
    EXPECT_TRUE(pool.has_value()) << file;
    return *pool;
  }
  // Returns the first column of the first row as int64. It returns -1 after recording a failure
  // when the query fails.
  int64_t number(const fs::path& file, store::Sql sql) {
    auto row = db(file).query_one(sql);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().full());
    return row ? row->int64(0) : -1;
  }
  // Ordering by rank and then id makes equal-rank hits come out in a fixed order, so lists taken
  // before and after cleanup can be compared element by element.
  std::vector<std::string> fts_hits(const std::string& term) {
    auto rows = db(index).query(
        "SELECT m.id FROM memory_fts JOIN memory_units m ON m.rowid = memory_fts.rowid "
        "WHERE memory_fts MATCH ?1 ORDER BY rank, m.id",
        term);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(row.text(0));
    return ids;
  }
  // Free pages that only VACUUM gives back.
  void leave_free_pages(const fs::path& file) {
    auto pool = db(file);
    // Inserting 2000 random 500-byte blobs and then dropping the table leaves their pages on the
    // freelist. The check below proves the pages are there, so a freelist count of 0 after cleanup
    // can only come from the vacuum.
    ASSERT_TRUE(pool.exec("CREATE TABLE junk(x); "
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < 2000) INSERT INTO junk SELECT randomblob(500) FROM n; "
                          "DROP TABLE junk;"));
    ASSERT_GT(number(file, "PRAGMA freelist_count"), 0);
  }
  // A valid focus log padded with trailing white space to exactly `size` bytes.
  std::string write_log(const ordered_json& entries, size_t size) {
    // Uses a fixed, years-old updated_at so a refreshed timestamp after rotation is detectable.
    // Trailing spaces keep the JSON valid. The EXPECT_LT guards the unsigned subtraction below,
    // which would wrap if the dump were already larger than `size`.
    ordered_json doc{{"updated_at", "2020-01-01T00:00:00+00:00"}, {"entries", entries}};
    std::string text = doc.dump(2);
    EXPECT_LT(text.size(), size);
    text.append(size - text.size(), ' ');
    write_text(log, text);
    return text;
  }
};

TEST_F(Cleanup, WithoutAnyDatabaseEveryStepSucceedsAndNothingIsCreated) {
  // Only an empty .tavrin folder exists: there are no databases and no log. Every step must still
  // report Success and create nothing, not even the per-user folder under home.
  fs::create_directories(root / ".tavrin");
  auto r = cleanup();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(report_of(r.out), report("Success", "Success", "Success"));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(root / ".tavrin"));
  EXPECT_FALSE(fs::exists(box.home() / ".tavrin"));
}

// Records the hit lists and unit count first, then adds free pages to both databases. After
// cleanup it checks: freelist at 0 (vacuumed), sqlite_stat1 present (ANALYZE wrote statistics),
// integrity ok, and every row and full-text hit unchanged.
TEST_F(Cleanup, CompactsAndAnalysesBothDatabasesAndKeepsWhatTheyHold) {
  power_up();
  const auto shape_hits = fts_hits("Shape");
  const auto area_hits = fts_hits("area");
  ASSERT_GE(shape_hits.size(), 2u);
  const int64_t units = number(index, "SELECT COUNT(*) FROM memory_units");
  leave_free_pages(index);
  leave_free_pages(global);

  auto r = cleanup();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(report_of(r.out), report("Success", "Success", "Success"));
  for (const fs::path& file : {index, global}) {
    EXPECT_EQ(number(file, "PRAGMA freelist_count"), 0) << file;  // vacuumed
    EXPECT_EQ(number(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), 1)
        << file;  // analysed
    auto check = db(file).query_one("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->text(0), "ok") << file;
  }
  EXPECT_EQ(number(index, "SELECT COUNT(*) FROM memory_units"), units);
  EXPECT_EQ(fts_hits("Shape"), shape_hits);
  EXPECT_EQ(fts_hits("area"), area_hits);
  // FTS5's special 'integrity-check' insert makes SQLite verify the full-text index against its
  // content. It returns an error on any mismatch.
  auto fts_check = db(index).exec("INSERT INTO memory_fts(memory_fts) VALUES('integrity-check')");
  EXPECT_TRUE(fts_check.has_value()) << (fts_check ? "" : fts_check.error().full());
}

// Another process holds a write transaction on both databases: each step waits
// its busy timeout, reports the failure, and the next step still runs.
TEST_F(Cleanup, ABusyDatabaseFailsItsOwnStepOnly) {
  power_up();
  auto local_conn = store::Connection::open(index);
  auto global_conn = store::Connection::open(global);
  ASSERT_TRUE(local_conn && global_conn);
  // BEGIN IMMEDIATE takes the write lock at once, and each connection keeps its transaction open.
  // `WHERE 0` deletes nothing, so only the lock matters, and cleanup's compaction of that database
  // cannot proceed.
  ASSERT_TRUE(local_conn->exec("BEGIN IMMEDIATE; DELETE FROM loop_events;"));
  ASSERT_TRUE(global_conn->exec("BEGIN IMMEDIATE; DELETE FROM path_aliases WHERE 0;"));

  auto r = cleanup();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(report_of(r.out), report("Failed", "Failed", "Success"));
  // There is one indented error line per locked database. The command's status is still 0, because
  // a failed step does not fail the command.
  EXPECT_EQ(r.err, "    Error: database is locked\n    Error: database is locked\n");

  // Rolling back releases both locks. A second run then succeeds everywhere, and the index checks
  // ok, showing that the failed attempt left nothing damaged.
  ASSERT_TRUE(local_conn->exec("ROLLBACK;"));
  ASSERT_TRUE(global_conn->exec("ROLLBACK;"));
  auto again = cleanup();
  EXPECT_EQ(report_of(again.out), report("Success", "Success", "Success"));
  EXPECT_EQ(db(index).query_one("PRAGMA integrity_check")->text(0), "ok");
}

TEST_F(Cleanup, TheFocusLogIsRotatedOnlyAboveTenMebibytes) {
  fs::create_directories(root / ".tavrin");
  const Timestamp now = now_utc();
  using std::chrono::hours;
  // The entries probe the 7-day cutoff. recent (1 h) is kept and old (8 days) is dropped. zoned (7
  // days minus 2 h, written at -05:00) is kept, while zoned_old (7 days plus 2 h, written at
  // +09:00) is dropped. odd, whose date cannot be parsed, is kept.
  const ordered_json entries = ordered_json::array({
      {{"file_path", "src/recent.rs"}, {"score", 100}, {"last_modified", with_offset(now - hours(1), 0)}},
      {{"file_path", "src/old.rs"}, {"score", 10}, {"last_modified", with_offset(now - hours(24 * 8), 0)}},
      // Compared as instants, whatever the offset says.
      {{"file_path", "src/zoned.rs"}, {"score", 10}, {"last_modified", with_offset(now - hours(24 * 7 - 2), -5)}},
      {{"file_path", "src/zoned_old.rs"}, {"score", 10}, {"last_modified", with_offset(now - hours(24 * 7 + 2), 9)}},
      {{"file_path", "src/odd.rs"}, {"score", 50}, {"last_modified", "yesterday"}},
  });

  // Exactly 10485760 bytes is not above the threshold: the log must stay byte-for-byte the same
  // and no rotated copy may appear.
  const std::string at_threshold = write_log(entries, kThreshold);
  auto same = cleanup();
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(report_of(same.out), report("Success", "Success", "Success"));
  EXPECT_EQ(read_text(log), at_threshold);
  EXPECT_FALSE(fs::exists(old_log));

  const std::string over = write_log(entries, kThreshold + 1);
  auto rotated = cleanup();
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_EQ(report_of(rotated.out),
            report("Success", "Success",
                   "  ⚠ Intent log size exceeds 10MB (10485761 bytes). Rotating...\n"
                   "  ✓ Intent log rotated and filtered to 7-day cutoff.\nSuccess"));
  EXPECT_EQ(read_text(old_log), over);  // the whole log as it was
  // After rotation, the kept entries keep their original order and the first is unchanged.
  // updated_at is rewritten in UTC (+00:00) and falls within 10 minutes of the test's clock.
  auto kept = nlohmann::json::parse(read_text(log));
  std::vector<std::string> paths;
  for (const auto& e : kept["entries"]) paths.push_back(e["file_path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"src/recent.rs", "src/zoned.rs", "src/odd.rs"}));
  EXPECT_EQ(kept["entries"][0], entries[0]);
  auto updated = parse_rfc3339(kept["updated_at"].get<std::string>());
  ASSERT_TRUE(updated.has_value());
  EXPECT_LT(now_utc() - *updated, std::chrono::minutes(10));
  EXPECT_TRUE(kept["updated_at"].get<std::string>().ends_with("+00:00"));
}

TEST_F(Cleanup, ALogThatIsNotAFocusLogIsCopiedButNeverRewritten) {
  fs::create_directories(root / ".tavrin");
  // The JSON is cut short and padded to kThreshold + 10 = 10485770 bytes. It is copied to old_log,
  // but because it cannot be parsed as a focus log it is left as it was, and the step reports
  // Success without the "rotated" line.
  std::string text = "{\"updated_at\": \"x\", \"entries\": [";  // cut short
  text.append(kThreshold + 10 - text.size(), ' ');
  write_text(log, text);
  auto r = cleanup();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(report_of(r.out),
            report("Success", "Success",
                   "  ⚠ Intent log size exceeds 10MB (10485770 bytes). Rotating...\nSuccess"));
  EXPECT_EQ(read_text(log), text);
  EXPECT_EQ(read_text(old_log), text);
}

// When the copy cannot be made, rotating would lose the dropped entries for
// good: the log is kept whole and the step says why.
TEST_F(Cleanup, NoRotationWhenTheBackupCopyFails) {
  fs::create_directories(root / ".tavrin");
  // The single entry from 2001 falls outside the cutoff, so rotating without a backup would lose
  // it.
  const std::string text = write_log(
      ordered_json::array({{{"file_path", "a.rs"}, {"score", 10},
                            {"last_modified", "2001-01-01T00:00:00+00:00"}}}),
      kThreshold + 1);
  // Writing keep.txt inside old_log makes old_log a folder, so the copy to that path must fail.
  write_text(old_log / "keep.txt", "in the way");  // a folder where the copy goes
  auto r = cleanup();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(report_of(r.out),
            report("Success", "Success",
                   "  ⚠ Intent log size exceeds 10MB (10485761 bytes). Rotating...\nFailed"));
  EXPECT_TRUE(r.err.starts_with("    Error: Intent log kept unrotated: its copy to " +
                                old_log.string() + " failed: "))
      << r.err;
  EXPECT_EQ(read_text(log), text);
  EXPECT_EQ(read_text(old_log / "keep.txt"), "in the way");
  // The failed copy must leave no file with a .tmp extension in .tavrin.
  for (const auto& entry : fs::directory_iterator(root / ".tavrin"))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(Cleanup, AFolderInPlaceOfTheLogFailsTheRotationStep) {
  // The log path is a folder, so reading its size fails. The log step fails, naming the path, and
  // the folder is left in place.
  fs::create_directories(log);
  auto r = cleanup();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(report_of(r.out), report("Success", "Success", "Failed"));
  EXPECT_TRUE(r.err.starts_with("    Error: Cannot read the size of " + log.string() + ": "))
      << r.err;
  EXPECT_TRUE(fs::is_directory(log));
}

// A checked-out tree can ship the log, its rotated copy or the index as links:
// one that leads out of the project is neither read, compacted nor replaced, and
// its step fails naming it; one that stays inside is followed.
TEST_F(Cleanup, LinksOutOfTheProjectFailTheirStepAndLinksInsideAreFollowed) {
  // `outside` is a sibling of the project inside the sandbox, while `inside` lies under the
  // project root.
  const fs::path outside = box.make_dir("elsewhere");
  const fs::path inside = root / "kept";
  const std::string users = "the user's own file\n";
  const std::string rotating =
      "  ⚠ Intent log size exceeds 10MB (10485761 bytes). Rotating...\n";
  const auto refusal = [](const fs::path& link, const fs::path& target) {
    return link.string() + " is a symbolic link to " + target.string() +
           ", outside the project; not followed";
  };
  const ordered_json entries = ordered_json::array(
      {{{"file_path", "a.rs"}, {"score", 10}, {"last_modified", "2001-01-01T00:00:00+00:00"}}});
  // `link` is the path replaced by a symbolic link to `target`. local_step and log_step are the
  // expected outcome words, and err is the exact expected standard error; it is empty when the
  // link is followed.
  struct Case {
    const char* what;
    fs::path link, target;
    bool big_log;  // a real log past the threshold stands in the project
    std::string local_step, log_step, err;
  };
  const Case cases[] = {
      {"log out", log, outside / "intent_log.json", false, "Success", "Failed",
       "    Error: " + refusal(log, outside / "intent_log.json") + "\n"},
      {"log to a device", log, "/dev/zero", false, "Success", "Failed",
       "    Error: " + refusal(log, "/dev/zero") + "\n"},
      {"copy out", old_log, outside / "intent_log.old.json", true, "Success", rotating + "Failed",
       "    Error: Intent log kept unrotated: its copy to " + old_log.string() +
           " failed: " + refusal(old_log, outside / "intent_log.old.json") + "\n"},
      {"index out", index, outside / "index.sqlite", false, "Failed", "Success",
       "    Error: " + refusal(index, outside / "index.sqlite") + "\n"},
      {"copy inside", old_log, inside / "intent_log.old.json", true, "Success",
       rotating + "  ✓ Intent log rotated and filtered to 7-day cutoff.\nSuccess", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh, empty .tavrin folder, so links and logs from earlier cases do
    // not carry over.
    fs::remove_all(root / ".tavrin");
    fs::create_directories(root / ".tavrin");
    const std::string log_text = c.big_log ? write_log(entries, kThreshold + 1) : "";
    // The target is filled with the user's text before the link is made, so a refused link can be
    // checked for leaving it untouched. /dev/zero is a device and is never written.
    if (c.target != "/dev/zero") write_text(c.target, users);
    // fs::create_symlink takes the target first and the new link second.
    fs::create_symlink(c.target, c.link);

    auto r = cleanup();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_of(r.out), report("Success", c.local_step.c_str(), c.log_step));
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fs::is_symlink(c.link));
    if (c.target == "/dev/zero") continue;
    // A link is followed exactly when no error is expected. Its target then holds the log's copy,
    // log_text. Otherwise the target must still hold the user's text.
    const bool followed = c.err.empty();
    EXPECT_EQ(read_text(c.target), followed ? log_text : users);
    // When the copy's link is refused, rotation is abandoned and the project's log keeps every
    // entry.
    if (c.big_log && !followed) {
      EXPECT_EQ(read_text(log), log_text) << "kept whole";
    }
  }
}

}  // namespace
}  // namespace tavrin::test
