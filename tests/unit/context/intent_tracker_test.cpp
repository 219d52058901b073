#include "context/intent_tracker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/local_index.h"
#include "support/test_support.h"

namespace tavrin::context {
namespace {

using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// A project whose local index lists the given files as "file" units.
class TrackedProject {
 public:
  TrackedProject() { fs::create_directories(dir_ / ".tavrin"); }
  const fs::path& root() const { return dir_.path(); }

  // Creates the file, sets its modification time and indexes its path.
  fs::path add(const std::string& name, Timestamp modified) {
    fs::path file = root() / name;
    fs::create_directories(file.parent_path());
    write_text(file, name);
    set_mtime(file, modified);
    index({file});
    return file;
  }

  void index(const std::vector<fs::path>& files) {
    auto pool = store::apply_local_schema(root());
    ASSERT_TRUE(pool) << pool.error().full();
    auto done = pool->transaction([&](store::Connection& conn) -> Result<void> {
      for (const auto& f : files)
        TRY_VOID(conn.execute("INSERT INTO memory_units (id, unit_type, file_path, created_at, "
                              "updated_at) VALUES (?1, 'file', ?2, '', '')",
                              f.string(), f.string()));
      return {};
    });
    ASSERT_TRUE(done) << done.error().full();
  }

  static void set_mtime(const fs::path& file, Timestamp t) {
    const auto ns = t.time_since_epoch().count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                         {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

 private:
  TempDir dir_;
};

const Timestamp kNow = *parse_rfc3339("2026-03-01T12:00:00.250Z");

Timestamp aged(std::chrono::nanoseconds age) { return kNow - age; }

TEST(FocusScore, ByModificationAgeAroundEachBoundary) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds age;
    uint32_t score;
  };
  const Case cases[] = {
      {-3600s, 100},                // modified in the future
      {0s, 100},
      {119s, 100},
      {119s + 999'999'999ns, 100},  // whole seconds, cut toward zero
      {120s, 50},
      {599s, 50},
      {600s, 10},
      {30 * 24h, 10},
  };
  TrackedProject p;
  std::map<std::string, uint32_t> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    fs::path file = p.add("f" + std::to_string(i) + ".rs", aged(cases[i].age));
    expected[file.string()] = cases[i].score;
  }
  auto entries = poll_focus_entries(p.root(), kNow);
  ASSERT_TRUE(entries) << entries.error().full();
  ASSERT_EQ(entries->size(), std::size(cases));
  for (const FocusEntry& e : *entries) EXPECT_EQ(e.score, expected.at(e.file_path)) << e.file_path;
  // last_modified is the file's time as RFC 3339 with "+00:00".
  EXPECT_EQ(entries->back().last_modified, "2026-01-30T12:00:00.250+00:00");
}

TEST(FocusPoll, RanksByScoreThenNewestAndKeepsFiveHundred) {
  using namespace std::chrono_literals;
  TrackedProject p;
  std::vector<fs::path> files;
  for (int i = 0; i < 600; ++i) {
    fs::path file = p.root() / "src" / ("m" + std::to_string(i) + ".py");
    fs::create_directories(file.parent_path());
    write_text(file, "x");
    // Ages spread over 0..2995 s, in an order unrelated to the names.
    TrackedProject::set_mtime(file, aged(std::chrono::seconds((i * 7919) % 600 * 5)));
    files.push_back(file);
  }
  p.index(files);
  fs::remove(files[0]);  // deleted since indexed: left out

  auto entries = poll_focus_entries(p.root(), kNow);
  ASSERT_TRUE(entries) << entries.error().full();
  ASSERT_EQ(entries->size(), kMaxFocusEntries);
  for (size_t i = 1; i < entries->size(); ++i) {
    const FocusEntry& a = (*entries)[i - 1];
    const FocusEntry& b = (*entries)[i];
    ASSERT_TRUE(a.score > b.score || (a.score == b.score && a.last_modified >= b.last_modified))
        << i;
  }
  EXPECT_EQ(entries->front().score, 100u);
  // Ages are 5 s steps; the newest (age 0) was deleted.
  EXPECT_EQ(entries->front().last_modified, "2026-03-01T11:59:55.250+00:00");
  for (const auto& e : *entries) EXPECT_NE(e.file_path, files[0].string());
  // 599 files remain; the 99 oldest are dropped, the last kept is 2500 s old.
  EXPECT_EQ(entries->back().last_modified, "2026-03-01T11:18:20.250+00:00");
}

TEST(FocusPoll, WithoutIndexIsEmptyAndAnUnopenableIndexIsAnError) {
  TrackedProject p;
  auto none = poll_focus_entries(p.root(), kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A pass without an index still writes an (empty) log.
  run_tracker_pass(p.root());
  auto log = load_intent_log(p.root());
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->entries.empty());
  EXPECT_TRUE(parse_rfc3339(log->updated_at));

  // A folder where the index file should be: the poll fails and nothing is written.
  fs::remove(intent_log_path(p.root()));
  fs::create_directories(store::local_index_path(p.root()));
  auto failed = poll_focus_entries(p.root(), kNow);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Cannot open local DB"), std::string::npos);
  run_tracker_pass(p.root());
  EXPECT_FALSE(fs::exists(intent_log_path(p.root())));
}

TEST(IntentTracker, PassesUntilStoppedWaitingOnePeriodBetween) {
  TrackedProject p;
  p.add("src/a.rs", now_utc());
  platform::FakeStopSignal stop(2);  // two periods run out, then the stop
  run_intent_tracker(p.root(), stop);
  ASSERT_EQ(stop.timeouts.size(), 3u);
  EXPECT_GT(stop.timeouts[0], std::chrono::seconds(14));
  EXPECT_LE(stop.timeouts[0], std::chrono::seconds(15));
  auto log = load_intent_log(p.root());
  ASSERT_TRUE(log);
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].score, 100u);
}

}  // namespace
}  // namespace tavrin::context
