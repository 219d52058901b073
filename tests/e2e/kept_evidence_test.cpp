// A damaged index is kept as it was found: `watch` and `power-up` set it aside with
// the rollback journal a killed writer left beside it, both byte for byte, though
// SQLite plays such a journal back into the file at any ordinary open.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include "index_faults.h"
#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

fs::path journal_of(const fs::path& root) { return root / ".tavrin/index.sqlite-journal"; }

// A writer killed in the middle of a transaction, as `kill -9` leaves it: pages of
// the index already overwritten (its cache holds two pages, so they spill), their
// old bytes in a hot journal beside it, no lock held.
void kill_a_writer_midway(const fs::path& root) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto conn = store::Connection::open(index_of(root), {.mode = store::OpenMode::ReadWrite});
    const bool written = conn && conn->exec("PRAGMA cache_size = 2") && conn->exec("BEGIN") &&
                         conn->exec("UPDATE memory_units SET content = content || ' changed'");
    ::_exit(written ? 0 : 1);  // no commit, no rollback: the journal stays hot
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer could not write";
  ASSERT_GT(fs::file_size(journal_of(root)), 0u) << "no journal was left";
}

// A journal of bytes that no writer wrote (its first byte non-zero, so SQLite
// takes it for a hot journal and deletes it at the next open).
void plant_random_journal(const fs::path& root) {
  std::string bytes(8192, '\0');
  uint32_t state = 2463534242u;
  for (char& c : bytes) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    c = static_cast<char>(state >> 24);
  }
  bytes[0] = 'J';
  write_text(journal_of(root), bytes);
}

struct EvidenceCase {
  const char* name;
  void (*journal)(const fs::path& root);
  bool under_watch;  // else power-up
};

void PrintTo(const EvidenceCase& c, std::ostream* os) { *os << c.name; }

class KeptEvidence : public ::testing::TestWithParam<EvidenceCase> {
 protected:
  void SetUp() override {
    root = sb.make_dir("proj");
    git_init(root);
    ASSERT_EQ(sb.tavrin({"init"}, in_dir(root)).status, 0);
    const std::string comment(300, 'c');
    for (int i = 0; i < 80; ++i)
      write_text(root / fmt::format("src/f{}.rs", i),
                 fmt::format("/// {}\nfn one_{}() {{}}\n/// {}\nfn two_{}() {{}}\n", comment, i, comment, i));
    ASSERT_EQ(sb.tavrin({"power-up", "."}, in_dir(root)).status, 0);
    ASSERT_GT(fs::file_size(index_of(root)), 260'000u) << "too small an index to cut";
  }

  Sandbox sb;
  fs::path root;
};

TEST_P(KeptEvidence, TheIndexAndItsJournalAreSetAsideByteForByte) {
  GetParam().journal(root);
  if (HasFatalFailure()) return;
  fs::resize_file(index_of(root), 200'000);
  const std::string index_found = read_text(index_of(root));
  const std::string journal_found = read_text(journal_of(root));

  std::string said;
  if (GetParam().under_watch) {
    auto options = in_dir(root);
    options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    auto daemon = sb.start_tavrin({"-v", "watch"}, options);
    ASSERT_TRUE(daemon->wait_for_out(kWatchReady, 60s)) << daemon->out() << daemon->err();
    said = daemon->out() + daemon->err();
  } else {
    auto options = in_dir(root);
    options.timeout = 60s;
    auto run = sb.tavrin({"power-up", "."}, options);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    said = run.out + run.err;
  }

  std::vector<fs::path> kept_files = set_aside_indexes(root);
  std::sort(kept_files.begin(), kept_files.end());
  ASSERT_EQ(kept_files.size(), 2u) << said;
  const fs::path& kept = kept_files[0];
  EXPECT_EQ(kept_files[1], fs::path(kept.string() + "-journal")) << "the journal under the kept name";
  EXPECT_TRUE(read_text(kept) == index_found) << "the kept file is the file as it was found";
  EXPECT_TRUE(read_text(kept_files[1]) == journal_found) << "the kept journal is the journal as it was found";
  EXPECT_NE(said.find("kept as " + kept.string()), std::string::npos) << said;
  for (const auto& entry : fs::directory_iterator(root / ".tavrin"))
    EXPECT_EQ(entry.path().filename().string().find("examined"), std::string::npos)
        << "a copy made to examine the file stayed: " << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    SetAside, KeptEvidence,
    ::testing::Values(EvidenceCase{"HotJournalUnderWatch", kill_a_writer_midway, true},
                      EvidenceCase{"HotJournalUnderPowerUp", kill_a_writer_midway, false},
                      EvidenceCase{"RandomJournalUnderWatch", plant_random_journal, true},
                      EvidenceCase{"RandomJournalUnderPowerUp", plant_random_journal, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A hot journal beside a sound index is no damage: the examination finds none
// (it judges the file as played back) and leaves the journal for the index's own
// next open; nothing is set aside.
TEST(KeptEvidenceOnly, AHotJournalBesideASoundIndexIsPlayedBackNotSetAside) {
  Sandbox sb;
  const fs::path root = sb.make_dir("proj");
  git_init(root);
  ASSERT_EQ(sb.tavrin({"init"}, in_dir(root)).status, 0);
  for (int i = 0; i < 40; ++i)
    write_text(root / fmt::format("src/f{}.rs", i), fmt::format("fn kept_{}() {{}}\n", i));
  ASSERT_EQ(sb.tavrin({"power-up", "."}, in_dir(root)).status, 0);
  kill_a_writer_midway(root);
  if (HasFatalFailure()) return;
  const std::string journal = read_text(journal_of(root));

  auto found = store::find_damage(index_of(root), store::kBusyTimeoutDefault);
  ASSERT_TRUE(found) << found.error().full();
  EXPECT_EQ(*found, std::nullopt) << "the played-back index is sound";
  EXPECT_TRUE(read_text(journal_of(root)) == journal) << "the examination left the journal as it was";

  auto options = in_dir(root);
  options.timeout = 60s;
  auto run = sb.tavrin({"power-up", "."}, options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(set_aside_indexes(root).empty()) << run.err;
}

}  // namespace
}  // namespace tavrin::test
