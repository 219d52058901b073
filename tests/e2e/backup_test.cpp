// `backup` and the saves that run beside it, end to end: a backup taken while
// another process writes the local index, and the temp files that killed saves
// leave in `.tavrin`.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>

#include <algorithm>
#include <thread>

#include "common/ids.h"
#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

std::vector<fs::path> backup_folders(const fs::path& root) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root / ".tavrin" / "backups", ec), end; !ec && it != end;
       it.increment(ec))
    folders.push_back(it->path());
  return folders;
}

// Every file below `folder`, relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), folder).string());
  std::sort(files.begin(), files.end());
  return files;
}

// The index put in write-ahead-log mode by another tool (a `sqlite3` shell, a
// viewer), which leaves its log and the log's shared-memory index beside it.
void leave_in_wal_mode(const fs::path& index) {
  {
    auto conn = store::Connection::open(index, {.mode = store::OpenMode::ReadWrite});
    ASSERT_TRUE(conn) << conn.error().full();
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
    int keep = 1;
    ASSERT_EQ(sqlite3_file_control(conn->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep), SQLITE_OK);
    ASSERT_TRUE(conn->exec("SELECT COUNT(*) FROM memory_units"));
  }
  for (const char* side : {"-wal", "-shm"}) ASSERT_TRUE(fs::exists(index.string() + side)) << side;
}

fs::path powered_up_project(const Sandbox& sb) {
  fs::path root = sb.make_dir("proj");
  write_text(root / "src" / "lib.rs", "/// Adds.\npub fn add() {}\npub struct Point;\n");
  auto r = sb.tavrin({"power-up", root.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return root;
}

TEST(BackupE2e, TakenWhileAnotherProcessWritesTheIndexIsOneConsistentDatabase) {
  Sandbox sb;
  fs::path root = powered_up_project(sb);
  const fs::path index = root / ".tavrin" / "index.sqlite";
  int64_t units = -1;
  {
    auto pool = store::DatabasePool::open(index, {.mode = store::OpenMode::ReadOnly});
    ASSERT_TRUE(pool);
    units = pool->query_one("SELECT COUNT(*) FROM memory_units")->int64(0);
  }

  // A writer in the middle of a large transaction: with a tiny page cache its
  // uncommitted pages are already in the database file, its journal beside it.
  auto writer = store::Connection::open(index, {.mode = store::OpenMode::ReadWrite});
  ASSERT_TRUE(writer) << writer.error().full();
  ASSERT_TRUE(writer->exec("PRAGMA cache_size = 8"));
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer->exec("CREATE TABLE pad (x BLOB)"));
  ASSERT_TRUE(writer->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                           "INSERT INTO pad SELECT randomblob(1000) FROM n"));
  ASSERT_TRUE(fs::exists(root / ".tavrin" / "index.sqlite-journal"));

  auto backup = sb.start_tavrin({"backup"}, in_dir(root));
  ASSERT_TRUE(wait_until([&] { return !backup_folders(root).empty(); }));
  std::this_thread::sleep_for(300ms);  // room for a copy that does not wait for the writer
  ASSERT_TRUE(writer->exec("COMMIT"));
  ASSERT_EQ(backup->wait_exit(30s), std::optional<int>(0)) << backup->out() << backup->err();

  auto folders = backup_folders(root);
  ASSERT_EQ(folders.size(), 1u);
  auto copied = files_below(folders[0]);
  EXPECT_EQ(std::count(copied.begin(), copied.end(), "index.sqlite"), 1) << testing::PrintToString(copied);
  EXPECT_EQ(std::count(copied.begin(), copied.end(), "index.sqlite-journal"), 0);
  // The copy stands on its own, with no journal to lean on.
  auto copy = store::DatabasePool::open(folders[0] / "index.sqlite", {.mode = store::OpenMode::ReadOnly});
  ASSERT_TRUE(copy) << copy.error().full();
  auto check = copy->query_one("PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error().full();
  EXPECT_EQ(check->text(0), "ok");
  EXPECT_EQ(copy->query_one("SELECT COUNT(*) FROM memory_units")->int64(0), units);
}

TEST(BackupE2e, TwoBackupsInOneSecondKeepFoldersOfTheirOwn) {
  Sandbox sb;
  fs::path root = powered_up_project(sb);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(sb.tavrin({"backup"}, in_dir(root)).status, 0);
  auto folders = backup_folders(root);
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& folder : folders)
    for (const char* file : {"index.sqlite", "session_context.md", "tavrin_manifest.json"})
      EXPECT_TRUE(fs::is_regular_file(folder / file)) << folder / file;
}

TEST(BackupE2e, TempFilesOfKilledSavesAreLeftOutAndRemovedAtTheNextSave) {
  Sandbox sb;
  fs::path root = powered_up_project(sb);
  const fs::path tavrin = root / ".tavrin";
  const fs::path manifest_temp = tavrin / ("tavrin_manifest.json." + new_uuid_v4() + ".tmp");
  const fs::path session_temp = tavrin / ("session_context.md." + new_uuid_v4() + ".tmp");
  write_text(manifest_temp, "{\"id\": \"half");
  write_text(session_temp, "# half");
  fs::last_write_time(session_temp, fs::file_time_type::clock::now() - std::chrono::hours(2));

  ASSERT_EQ(sb.tavrin({"backup"}, in_dir(root)).status, 0);
  auto folders = backup_folders(root);
  ASSERT_EQ(folders.size(), 1u);
  for (const auto& file : files_below(folders[0])) EXPECT_FALSE(file.ends_with(".tmp")) << file;

  // restore loads (and so saves) the manifest.
  auto r = sb.tavrin({"restore"}, in_dir(root));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(manifest_temp));
  EXPECT_FALSE(fs::exists(session_temp));
}

// A backup killed half-way leaves no "backup_<time>" folder at all, only its temp
// folder, and the next backup removes that.
TEST(BackupE2e, AKilledBackupLeavesNoFolderThatLooksWholeAndTheNextOneTidiesUp) {
  Sandbox sb;
  fs::path root = powered_up_project(sb);
  // Enough files that the copy takes a while.
  const std::string bulk(16 * 1024, 'x');
  for (int i = 0; i < 3000; ++i)
    write_text(root / ".tavrin" / "conversations" / fmt::format("c{:04}.md", i), bulk);
  auto partials = [&] {
    std::vector<fs::path> found;
    for (const auto& f : backup_folders(root))
      if (f.filename().string().starts_with(".partial_backup_")) found.push_back(f);
    return found;
  };

  bool killed = false;
  for (int attempt = 0; attempt < 10 && !killed; ++attempt) {
    auto backup = sb.start_tavrin({"backup"}, in_dir(root));
    for (;;) {
      if (!partials().empty()) {
        backup->stop(SIGKILL);
        killed = true;
        break;
      }
      if (backup->wait_exit(1ms)) break;  // done before it was seen: try again
    }
  }
  ASSERT_TRUE(killed) << "no backup was caught half-way";
  ASSERT_EQ(partials().size(), 1u);
  for (const auto& folder : backup_folders(root)) {
    if (folder.filename().string().starts_with("backup_")) {
      EXPECT_TRUE(fs::exists(folder / "tavrin_manifest.json")) << folder;
      EXPECT_EQ(files_below(folder / "conversations").size(), 3000u) << folder;
    }
  }

  const size_t whole_before = backup_folders(root).size() - 1;
  auto r = sb.tavrin({"backup"}, in_dir(root));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(partials().empty());
  ASSERT_EQ(backup_folders(root).size(), whole_before + 1);
  for (const auto& folder : backup_folders(root)) {
    EXPECT_TRUE(folder.filename().string().starts_with("backup_")) << folder;
    EXPECT_TRUE(fs::exists(folder / "tavrin_manifest.json")) << folder;
  }
}

// Only the temp folders of backups are ever removed: a folder of the user's in
// `backups`, whatever its name, stays.
TEST(BackupE2e, FoldersOfTheUsersInBackupsAreKept) {
  Sandbox sb;
  fs::path root = powered_up_project(sb);
  const fs::path backups = root / ".tavrin" / "backups";
  for (const char* name : {"mine", "backup_keep", ".partial_backup_x", ".partial_backup_1x_y"})
    write_text(backups / name / "note.txt", "keep\n");
  auto r = sb.tavrin({"backup"}, in_dir(root));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"mine", "backup_keep", ".partial_backup_x", ".partial_backup_1x_y"})
    EXPECT_TRUE(fs::exists(backups / name / "note.txt")) << name;
}

// SQLite removes the log and its index as the backup's copy of the index closes
// it: the files listed before are gone when the copy comes to them, which is no error.
TEST(BackupE2e, AnIndexLeftInWalModeIsBackedUpWhole) {
  Sandbox sb;
  fs::path root = powered_up_project(sb);
  const fs::path index = root / ".tavrin" / "index.sqlite";
  leave_in_wal_mode(index);
  if (HasFatalFailure()) return;
  int64_t units = -1;
  {
    auto pool = store::DatabasePool::open(index, {.mode = store::OpenMode::ReadOnly});
    ASSERT_TRUE(pool);
    units = pool->query_one("SELECT COUNT(*) FROM memory_units")->int64(0);
  }
  leave_in_wal_mode(index);
  if (HasFatalFailure()) return;
  auto r = sb.tavrin({"backup"}, in_dir(root));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Backup complete."), std::string::npos) << r.out;
  auto folders = backup_folders(root);
  ASSERT_EQ(folders.size(), 1u);
  // Before anything opens the copy (a connection to a database in WAL mode makes both).
  for (const auto& file : files_below(folders[0])) EXPECT_FALSE(file.starts_with("index.sqlite-")) << file;
  auto copy = store::DatabasePool::open(folders[0] / "index.sqlite", {.mode = store::OpenMode::ReadOnly});
  ASSERT_TRUE(copy) << copy.error().full();
  EXPECT_EQ(copy->query_one("SELECT COUNT(*) FROM memory_units")->int64(0), units);
}

// `watch` takes a backup before it starts (auto_backup): the same files meet it.
TEST(BackupE2e, AWatchStartedBesideAnIndexLeftInWalModeGetsReadyAndIndexes) {
  Sandbox sb;
  fs::path root = powered_up_project(sb);
  leave_in_wal_mode(root / ".tavrin" / "index.sqlite");
  if (HasFatalFailure()) return;
  auto options = in_dir(root);
  options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  auto daemon = sb.start_tavrin({"-v", "watch"}, options);
  ASSERT_TRUE(daemon->wait_for_out(kWatchReady, 60s)) << daemon->out() << daemon->err();
  EXPECT_NE(daemon->out().find("Backup →"), std::string::npos) << daemon->out();
  write_text(root / "src" / "later.rs", "pub fn later_fn() {}\n");
  EXPECT_TRUE(wait_until(
      [&] {
        auto pool = store::DatabasePool::open(root / ".tavrin" / "index.sqlite",
                                              {.mode = store::OpenMode::ReadOnly});
        if (!pool) return false;
        auto row = pool->query_one("SELECT COUNT(*) FROM memory_units WHERE symbol_name = 'later_fn'");
        return row && row->int64(0) == 1;
      },
      30s))
      << daemon->out() << daemon->err();
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt) << daemon->err();
}

}  // namespace
}  // namespace tavrin::test
