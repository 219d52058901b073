#include "context/sessions_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace tavrin::context {
namespace {

namespace fs = std::filesystem;
using store::DatabasePool;
using test::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

DatabasePool open_at(const fs::path& path) {
  auto db = open_sessions_db_at(path);
  EXPECT_TRUE(db) << db.error().full();
  return std::move(*db);
}

// HOME pointed into a temp folder for the test's lifetime.
class SessionsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_env_.emplace("HOME", (dir_ / "home").string());
  }
  void TearDown() override {
    home_env_.reset();
  }
  TempDir dir_;
  std::optional<test::ScopedEnv> home_env_;
};

TEST_F(SessionsHome, FirstOpenCreatesPrivateFolderAndFileWithTheWholeSchema) {
  fs::path folder = dir_ / "home" / ".tavrin";
  EXPECT_EQ(sessions_db_path(), folder / "sessions.db");
  mode_t saved_umask = ::umask(0);  // the modes must not depend on the caller's umask
  auto db = open_sessions_db();
  ::umask(saved_umask);
  ASSERT_TRUE(db) << db.error().full();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "sessions.db"), 0600u);

  auto names = db->query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'episodes_fts_%' ORDER BY rowid");
  ASSERT_TRUE(names) << names.error().full();
  std::vector<std::string> got;
  for (const auto& r : *names) got.push_back(r.text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"profile", "episodes", "active_sessions", "goals",
                                           "session_projects", "corporate_hubs",
                                           "synced_memories", "episodes_fts"}));
}

TEST_F(SessionsHome, ReopeningKeepsRowsAndAHomeThatIsAFileIsAnError) {
  {
    auto db = open_sessions_db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("INSERT INTO profile (key, value, updated_at) VALUES (?, ?, ?)", "style",
                            "direct", "2026-01-01T00:00:00+00:00"));
  }
  auto again = open_sessions_db();
  ASSERT_TRUE(again) << again.error().full();
  auto rows = read_profile_rows(*again);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<ProfileRow>{{"style", "direct", "2026-01-01T00:00:00+00:00"}}));

  // Something that is not a database file where the file should be.
  fs::path other = dir_ / "other";
  fs::create_directories(other / "sessions.db");
  auto folder = open_sessions_db_at(other / "sessions.db");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
}

// SQLite's lock bytes in a database file (rollback journal).
constexpr off_t kReservedByte = 0x40000001;
constexpr off_t kSharedFirst = 0x40000002;
constexpr off_t kSharedSize = 510;

// Whether another process sees a lock of `type` (F_RDLCK, F_WRLCK) that this process
// holds on the bytes of `db` from `start`.
bool another_process_sees(const fs::path& db, off_t start, off_t length, short type) {
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    bool seen = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == type;
    ::_exit(seen ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Closing any descriptor of a file drops every POSIX lock the process holds on it, so
// opening the database must not open and close the file behind SQLite's back: the lock
// of a connection that another thread has open on it would be gone, and another process
// could write under that connection's feet and corrupt the file.
TEST(SessionsLocking, OpeningWhileAnotherConnectionReadsKeepsItsLock) {
  TempDir dir;
  fs::path path = dir / "sessions.db";
  { open_at(path); }
  auto reader = store::Connection::open(path);
  ASSERT_TRUE(reader) << reader.error().full();
  ASSERT_TRUE(reader->exec("BEGIN"));
  ASSERT_TRUE(reader->query("SELECT COUNT(*) FROM profile"));
  ASSERT_TRUE(another_process_sees(path, kSharedFirst, kSharedSize, F_RDLCK));

  // Opening applies the schema in a write transaction, which waits for the reader; its
  // write lock shows that it is past everything it does before.
  bool opened = false;
  std::thread opener([&] { opened = open_sessions_db_at(path).has_value(); });
  bool opener_waits = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !opener_waits && std::chrono::steady_clock::now() < deadline;) {
    opener_waits = another_process_sees(path, kReservedByte, 1, F_WRLCK);
    if (!opener_waits) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(opener_waits);
  EXPECT_TRUE(another_process_sees(path, kSharedFirst, kSharedSize, F_RDLCK));
  ASSERT_TRUE(reader->exec("COMMIT"));
  opener.join();
  EXPECT_TRUE(opened);
}

TEST(SessionsReaders, EmptyTablesGiveEmptyLists) {
  TempDir dir;
  auto db = open_at(dir / "s.db");
  EXPECT_TRUE(read_profile_rows(db)->empty());
  EXPECT_TRUE(read_active_goal_titles(db)->empty());
  EXPECT_TRUE(read_top_episodes(db, 5)->empty());
}

TEST(SessionsReaders, ProfileByKeyAndFiveNewestActiveGoals) {
  TempDir dir;
  auto db = open_at(dir / "s.db");
  for (const char* key : {"style", "expertise_rust", "response_length"})
    ASSERT_TRUE(db.execute("INSERT INTO profile (key, value, updated_at) VALUES (?, 'v', 't')", key));
  auto profile = read_profile_rows(db);
  ASSERT_TRUE(profile);
  std::vector<std::string> keys;
  for (const auto& p : *profile) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"expertise_rust", "response_length", "style"}));

  for (int i = 1; i <= 6; ++i)
    ASSERT_TRUE(db.execute(
        "INSERT INTO goals (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)",
        "g" + std::to_string(i), "goal " + std::to_string(i),
        fmt::format("2026-06-0{}T10:00:00+00:00", i), "t"));
  // Newer than all of them but not active.
  ASSERT_TRUE(db.execute(
      "INSERT INTO goals (id, title, status, created_at, updated_at) VALUES ('p', 'paused goal', "
      "'paused', '2026-07-01T00:00:00+00:00', 't')"));
  auto titles = read_active_goal_titles(db);
  ASSERT_TRUE(titles);
  EXPECT_EQ(*titles,
            (std::vector<std::string>{"goal 6", "goal 5", "goal 4", "goal 3", "goal 2"}));
}

TEST(SessionsReaders, EpisodesByImportanceThenNewestWithTolerantTags) {
  TempDir dir;
  auto db = open_at(dir / "s.db");
  struct {
    const char* id;
    const char* tags;
    int importance;
    const char* created_at;
  } rows[] = {
      {"old9", R"(["a","b"])", 9, "2026-06-01T10:00:00+00:00"},
      {"mid5", R"(["a"] trailing)", 5, "2026-06-02T10:00:00+00:00"},
      {"new9", "[1]", 9, "2026-06-03T10:00:00+00:00"},
      {"low1", "not json", 1, "2026-06-04T10:00:00+00:00"},
  };
  for (const auto& r : rows)
    ASSERT_TRUE(db.execute(
        "INSERT INTO episodes (id, summary, tags, importance, created_at) VALUES (?, ?, ?, ?, ?)",
        r.id, std::string("summary ") + r.id, r.tags, r.importance, r.created_at));

  auto top = read_top_episodes(db, 3);
  ASSERT_TRUE(top) << top.error().full();
  ASSERT_EQ(top->size(), 3u);
  EXPECT_EQ((*top)[0], (EpisodeRow{"new9", "summary new9", {}, 9, "2026-06-03T10:00:00+00:00"}));
  EXPECT_EQ((*top)[1], (EpisodeRow{"old9", "summary old9", {"a", "b"}, 9, "2026-06-01T10:00:00+00:00"}));
  EXPECT_EQ((*top)[2].id, "mid5");
  EXPECT_TRUE((*top)[2].tags.empty()) << "text after the array is not a tag list";
  EXPECT_EQ(read_top_episodes(db, 5)->size(), 4u);
}

TEST(SessionsReaders, AValueOfTheWrongTypeFailsTheRead) {
  TempDir dir;
  auto db = open_at(dir / "s.db");
  ASSERT_TRUE(db.exec(
      "INSERT INTO episodes (id, summary, importance, created_at) VALUES ('e', 's', 'high', 't')"));
  auto top = read_top_episodes(db, 5);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "column importance does not hold an integer");
}

}  // namespace
}  // namespace tavrin::context
