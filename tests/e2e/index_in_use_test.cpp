// A second power-up beside the processes that have the index open: a reader that
// holds its connection across the run, a writer killed midway after it, a viewer
// that left the index in write-ahead-log mode, the `search -i` shell. Each reads
// the new index through the file it holds, and the file SQLite opens afresh is whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mcp_e2e_support.h"
#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// A project of `files` Rust files of `functions` documented functions each, powered up.
fs::path powered_up(const Sandbox& sb, int files, int functions) {
  fs::path root = sb.make_dir("proj");
  for (int f = 0; f < files; ++f) {
    std::string text;
    for (int s = 0; s < functions; ++s) text += fmt::format("/// Doc {1}.\nfn item_{0}_{1}() {{}}\n", f, s);
    write_text(root / fmt::format("src/m{:03}.rs", f), text);
  }
  auto r = sb.tavrin({"power-up", root.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return root;
}

fs::path index_path(const fs::path& root) { return root / ".tavrin/index.sqlite"; }

// A second run, over a tree that gained a file with one function.
void power_up_again_with_an_added_file(const Sandbox& sb, const fs::path& root) {
  write_text(root / "src/added.rs", "/// Added by the run.\nfn added_by_the_run() {}\n");
  auto r = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

int64_t count(store::Connection& conn, store::Sql sql) {
  auto row = conn.query_one(sql);
  EXPECT_TRUE(row) << row.error().full();
  return row ? row->int64(0) : -1;
}

// SQLite's verdict on the file as a new connection opens it (playing back a hot
// journal first), and the run's new function found through the full-text index.
void expect_whole_with_the_added_function(const fs::path& root) {
  auto fresh = store::Connection::open(index_path(root), {.mode = store::OpenMode::ReadWrite});
  ASSERT_TRUE(fresh) << fresh.error().full();
  auto check = fresh->query_one("PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error().full();
  EXPECT_EQ(check->text(0), "ok");
  EXPECT_TRUE(fresh->exec("INSERT INTO memory_fts(memory_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_EQ(count(*fresh, "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'added_by_the_run'"), 2);
}

// A reader opened before the run reads after it while a writer of the index is
// midway through a transaction, and the writer is then killed, as any crash would:
// the writer's journal is the one beside the file both have open, so the reader
// never takes it for a crashed writer's of its own file, and the next connection
// plays it back into the file it belongs to.
TEST(IndexInUse, AReaderHeldAcrossARunAndAWriterKilledMidwayLeaveTheIndexWhole) {
  Sandbox sb;
  const fs::path root = powered_up(sb, 300, 10);
  auto reader = store::Connection::open(index_path(root),
                                        {.mode = store::OpenMode::ReadWrite, .busy_timeout = 100ms});
  ASSERT_TRUE(reader) << reader.error().full();
  ASSERT_EQ(count(*reader, "SELECT COUNT(*) FROM memory_units"), 300 * 11);

  power_up_again_with_an_added_file(sb, root);
  BackgroundProcess writer({WRITER_IN_TRANSACTION_BINARY, index_path(root).string(),
                            "DELETE FROM memory_fts_data"});
  ASSERT_TRUE(writer.wait_for_out("midway", 60s)) << writer.err();
  (void)reader->query_one("SELECT COUNT(*) FROM memory_units");  // locked out, or reads
  writer.stop(SIGKILL);

  expect_whole_with_the_added_function(root);
  EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'added_by_the_run'"), 2);
  EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM memory_units"), 300 * 11 + 2);
}

// A viewer switched the index to write-ahead-log mode, wrote, and keeps its
// connection, so the write lives in the log alone: after the run the index is in
// the same mode, the viewer's write kept, and every unit readable, through the
// viewer's connection and a new one.
TEST(IndexInUse, AViewerThatLeftTheIndexInWriteAheadLogModeReadsEveryUnitAfterARun) {
  Sandbox sb;
  const fs::path root = powered_up(sb, 400, 20);
  auto viewer = store::Connection::open(index_path(root), {.mode = store::OpenMode::ReadWrite});
  ASSERT_TRUE(viewer) << viewer.error().full();
  ASSERT_EQ(viewer->query_one("PRAGMA journal_mode = WAL")->text(0), "wal");
  ASSERT_TRUE(viewer->exec("PRAGMA wal_autocheckpoint = 0"));
  ASSERT_TRUE(viewer->exec("INSERT INTO loop_events (id, pattern, count, first_seen, last_seen) "
                           "VALUES ('viewer', 'src/m000.rs', 3, 't1', 't2'); "
                           "DELETE FROM memory_units WHERE file_path LIKE '%/m00_.rs';"));
  ASSERT_GT(fs::file_size(index_path(root).string() + "-wal"), 0u);

  power_up_again_with_an_added_file(sb, root);
  expect_whole_with_the_added_function(root);
  constexpr int64_t kUnits = 400 * 21 + 2;
  constexpr store::Sql kReadEveryUnit =
      "SELECT COUNT(*) FROM memory_units WHERE length(content) > 0 AND sha256 IS NOT NULL";
  auto fresh = store::Connection::open(index_path(root), {.mode = store::OpenMode::ReadOnly});
  ASSERT_TRUE(fresh) << fresh.error().full();
  EXPECT_EQ(fresh->query_one("PRAGMA journal_mode")->text(0), "wal");
  EXPECT_EQ(count(*fresh, kReadEveryUnit), kUnits);
  EXPECT_EQ(count(*viewer, kReadEveryUnit), kUnits);
  EXPECT_EQ(count(*viewer, "SELECT COUNT(*) FROM loop_events WHERE id = 'viewer' AND count = 3"), 1);
}

// The search shell keeps its connection for its whole session: started before the
// run, it answers from the index the run left.
TEST(IndexInUse, ASearchShellStartedBeforeARunAnswersWhatTheRunAdded) {
  Sandbox sb;
  const fs::path root = powered_up(sb, 3, 2);
  mcp::BackgroundTavrin shell(sb, {"search", "-i"}, root, /*with_stdin=*/true);
  // The shell's answer to `query`: every line up to its answer to a query that finds
  // nothing, asked next.
  auto ask = [&](const std::string& query) {
    shell.write_input(query + "\nnothing_has_this_name\n");
    std::string answer;
    while (auto line = shell.read_line()) {
      if (line->find("No results for: nothing_has_this_name") != std::string::npos) break;
      answer += *line + "\n";
    }
    return answer;
  };
  EXPECT_NE(ask("item_1_1").find("m001.rs"), std::string::npos);

  power_up_again_with_an_added_file(sb, root);
  const std::string answer = ask("added_by_the_run");
  EXPECT_NE(answer.find("added.rs"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("No results"), std::string::npos) << answer;
  EXPECT_NE(ask("item_2_0").find("m002.rs"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
