// `snapshot`, `session` and `log-error` run as processes on a project made by
// `init` and `power-up` in a sandbox.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <set>

#include <fmt/format.h>

#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::Sandbox;
using test::write_text;

// Substring test on an output or a file text.
bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

class FocusCommands : public ::testing::Test {
 protected:
  // Every test starts in a project made by `tavrin init` in the sandbox folder "proj"; run()
  // executes commands there.
  void SetUp() override {
    root = sb.make_dir("proj");
    auto r = sb.tavrin({"init"}, test::in_dir(root));
    ASSERT_EQ(r.status, 0) << r.err;
  }

  test::ProcessResult run(const std::vector<std::string>& args) {
    return sb.tavrin(args, test::in_dir(root));
  }

  Sandbox sb;
  fs::path root;
};

TEST_F(FocusCommands, SessionWithoutTrackOnlyPrintsTheHintEvenOutsideAProject) {
  // Without --track, session prints only the hint and succeeds even outside a project; with
  // --track it needs a project and exits 1.
  auto r = sb.tavrin({"session"}, test::in_dir(sb.make_dir("elsewhere")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "⚠ Please use --track to start the background session focus score "
                              "poller.\n"))
      << r.out;
  auto outside = sb.tavrin({"session", "--track"}, test::in_dir(sb.make_dir("elsewhere2")));
  EXPECT_EQ(outside.status, 1);
  EXPECT_TRUE(contains(outside.err, "No Tavrin project detected")) << outside.err;
}

TEST_F(FocusCommands, TrackerWritesItsLogAtOnceAndEndsCleanlyOnASignal) {
  fs::create_directories(root / "src");
  write_text(root / "src/lib.py", "def fresh():\n    return 1\n");
  // power-up indexes the project, so the tracker has lib.py to score.
  ASSERT_EQ(run({"power-up", "."}).status, 0);

  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // Removing the log shows that each tracker run writes it anew.
    fs::remove(root / ".tavrin/intent_log.json");
    auto tracker = sb.start_tavrin({"session", "--track"}, test::in_dir(root));
    // The first focus line comes before any 15 s wait, so the log can be read at once without
    // waiting a full period.
    ASSERT_TRUE(tracker->wait_for_out("Focus update: 1 HIGH-priority file(s) in active edit zone\n"))
        << tracker->out() << tracker->err();
    EXPECT_TRUE(contains(tracker->out(), "\n◎ Intent tracker started — polling every 15s\n  → Focus "
                                         "state → " + (root / ".tavrin/intent_log.json").string() +
                                             "\n\n"))
        << tracker->out();
    auto log = nlohmann::json::parse(read_text(root / ".tavrin/intent_log.json"));
    ASSERT_EQ(log["entries"].size(), 1u) << log.dump();
    EXPECT_EQ(log["entries"][0]["file_path"], (root / "src/lib.py").string());
    EXPECT_EQ(log["entries"][0]["score"], 100);

    // After each signal the tracker must exit with status 0 within 20 s.
    ASSERT_EQ(::kill(tracker->pid(), signal), 0);
    auto status = tracker->wait_exit(20s);
    ASSERT_TRUE(status) << "the tracker did not end on the signal";
    EXPECT_EQ(*status, 0) << tracker->err();
  }
}

TEST_F(FocusCommands, LogErrorStoresTheLastFailureMasked) {
  auto first = run({"log-error", "-c", "make", "-e", "first"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(contains(first.out, "\n✓ Error logged. Next stream payload will include 🔴 Active "
                                  "Execution Failure section.\n\n"))
      << first.out;
  // The command holds credentials in a URL, and the error holds an api_key value; both must be
  // masked in the stored file.
  auto second = run({"log-error", "--cmd", "psql postgres://app:pa55word@db/x",
                     "--err", "token api_key=\"abcd1234efgh\" rejected"});
  ASSERT_EQ(second.status, 0) << second.err;
  // ordered_json keeps the file's key order, so the test pins command, stderr, logged_at in that
  // order.
  auto log = nlohmann::ordered_json::parse(read_text(root / ".tavrin/last_error.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : log.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "stderr", "logged_at"}));
  EXPECT_EQ(log["command"], "psql postgres://[USER]:[PASSWORD_REDACTED]@db/x");
  EXPECT_FALSE(contains(log["stderr"], "abcd1234efgh")) << log.dump();

  // Without -e/--err the command is refused as a usage error, status 2.
  auto missing = run({"log-error", "-c", "make"});
  EXPECT_EQ(missing.status, 2);
}

TEST_F(FocusCommands, SnapshotIsNamedByTimeAndKeepsTheNewestHundred) {
  const fs::path folder = root / ".tavrin/conversations";
  // 100 old snapshots named 2020-01-01_00-MM-SS (i = 61 gives 00-01-01) sort before the new one;
  // with it there are 101 .md files, one over the limit.
  for (int i = 0; i < 100; ++i)
    write_text(folder / fmt::format("2020-01-01_00-{:02}-{:02}.md", i / 60, i % 60), "old");
  // Other names and an upper-case .MD are not snapshots and must survive pruning.
  write_text(folder / "notes.txt", "keep");
  write_text(folder / "x.MD", "keep");

  auto r = run({"snapshot", "-n", "finished the parser"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto at = r.out.find("📸 Snapshot saved: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // "%Y-%m-%d_%H-%M-%S.md", the name only, then the blank line.
  std::string name = r.out.substr(at + std::string("📸 Snapshot saved: ").size());
  ASSERT_TRUE(name.ends_with(".md\n\n")) << name;
  name.resize(name.size() - 2);
  // 22 characters: 10 for the date, 1 underscore, 8 for the time, 3 for ".md".
  ASSERT_EQ(name.size(), 22u) << name;
  EXPECT_EQ(name[10], '_');
  EXPECT_TRUE(contains(read_text(folder / name), "\n## Session Note\nfinished the parser\n"));

  std::set<std::string> md;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".md") md.insert(e.path().filename().string());
  // The extension check is case-sensitive, so x.MD is not counted; the 100 are the new snapshot
  // and 99 old ones.
  EXPECT_EQ(md.size(), 100u);
  EXPECT_FALSE(md.count("2020-01-01_00-00-00.md")) << "the oldest by name is pruned";
  EXPECT_TRUE(md.count(name));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder / "x.MD"));
}

TEST_F(FocusCommands, SnapshotsTakenTogetherNeverReplaceOneAnother) {
  // Three processes at once, then three runs in a row: mostly within one second.
  std::set<std::string> notes;
  std::vector<std::unique_ptr<test::BackgroundProcess>> together;
  for (int i = 0; i < 3; ++i) {
    notes.insert(fmt::format("together {}", i));
    together.push_back(
        sb.start_tavrin({"snapshot", "-n", fmt::format("together {}", i)}, test::in_dir(root)));
  }
  for (auto& p : together) {
    auto status = p->wait_exit(30s);
    ASSERT_TRUE(status) << "snapshot did not end";
    EXPECT_EQ(*status, 0) << p->err();
  }
  for (int i = 0; i < 3; ++i) {
    notes.insert(fmt::format("in a row {}", i));
    auto r = run({"snapshot", "-n", fmt::format("in a row {}", i)});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Every file in the folder must hold a session note; a multiset equal to the six distinct notes
  // means six files and none overwritten by another taken in the same second.
  std::multiset<std::string> found;
  for (const auto& e : fs::directory_iterator(root / ".tavrin/conversations")) {
    std::string text = read_text(e.path());
    auto at = text.find("## Session Note\n");
    ASSERT_NE(at, std::string::npos) << e.path();
    at += std::string("## Session Note\n").size();
    found.insert(text.substr(at, text.find('\n', at) - at));
  }
  EXPECT_EQ(found, std::multiset<std::string>(notes.begin(), notes.end()))
      << "one file per snapshot, each with its own note";
}

}  // namespace
}  // namespace tavrin
