// The watch daemon end to end: build/tavrin watching a temp project with a real
// git repository, checked through its output, its local index and its manifest.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/ids.h"
#include "store/database.h"
#include "index_faults.h"
#include "support/index_rows.h"
#include "support/line_client.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::occurrences;
using test::read_text;
using test::Sandbox;
using test::wait_until;
using test::write_text;

struct Settings {
  uint64_t debounce_ms = 50;
  uint64_t window_sec = 60;
  uint32_t threshold = 50;
  bool auto_backup = false;
};

class WatchDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    root = sb.make_dir("proj");
    test::git_init(root);
    auto r = sb.tavrin({"init"}, test::in_dir(root));
    ASSERT_EQ(r.status, 0) << r.err;
    // Made up front: a folder that appears later is scanned, and a file caught
    // half-written by the scan adds an event (and a ledger entry) of its own.
    fs::create_directories(root / "src");
  }

  void configure(const Settings& s) {
    fs::path path = root / ".tavrin/tavrin_manifest.json";
    auto m = nlohmann::ordered_json::parse(read_text(path));
    m["config"]["watcher_debounce_ms"] = s.debounce_ms;
    m["config"]["loop_guard_window_sec"] = s.window_sec;
    m["config"]["loop_guard_threshold"] = s.threshold;
    m["config"]["auto_backup"] = s.auto_backup;
    write_text(path, m.dump(2));
  }

  // The daemon, started in the project with DEBUG logs and no desktop session,
  // once its start-up is done (first brain sync, catch-up rescan and its work).
  std::unique_ptr<BackgroundProcess> start(const Settings& s = {}) {
    configure(s);
    auto options = test::in_dir(root);
    options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    auto daemon = sb.start_tavrin({"-v", "watch"}, options);
    EXPECT_TRUE(daemon->wait_for_out(test::kWatchReady, 60s)) << daemon->out() << daemon->err();
    return daemon;
  }

  int64_t count(store::Sql sql, const std::string& param) const {
    auto pool = store::DatabasePool::open(root / ".tavrin/index.sqlite",
                                          {.mode = store::OpenMode::ReadOnly});
    if (!pool) return -1;
    auto row = pool->query_one(sql, param);
    return row ? row->int64(0) : -1;
  }
  // One MCP tools/call line.
  static std::string json_call(int id, const std::string& tool, const nlohmann::json& arguments) {
    return nlohmann::json{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", arguments}}}}
               .dump() +
           "\n";
  }
  static test::RunOptions stdin_in(const fs::path& cwd, std::string input) {
    auto o = test::in_dir(cwd);
    o.stdin_text = std::move(input);
    return o;
  }
  int64_t units_named(const std::string& symbol) const {
    return count("SELECT COUNT(*) FROM memory_units WHERE symbol_name = ?1", symbol);
  }
  // Lets every held event out, then waits for a later edit to be indexed: what the
  // daemon was given before it is done.
  bool later_change_seen() const {
    std::this_thread::sleep_for(200ms);
    write_text(root / "src/marker.rs", "fn marker() {}\n");
    return wait_until([&] { return units_named("marker") == 1; });
  }
  // Every row the query gives, all its columns as text, sorted.
  // None while the index cannot be read (the daemon may hold it): asked again.
  std::vector<std::string> rows(store::Sql sql) const {
    auto fetched = test::query_rows(root / ".tavrin/index.sqlite", sql);
    if (!fetched) return {};
    std::sort(fetched->begin(), fetched->end());
    return std::move(*fetched);
  }
  int64_t commit_units(const std::string& sha) const {
    return count("SELECT COUNT(*) FROM memory_units WHERE unit_type = 'git_commit' AND sha256 = ?1", sha);
  }
  size_t ledger_size() const {
    auto m = nlohmann::json::parse(read_text(root / ".tavrin/tavrin_manifest.json"));
    return m["evolution_ledger"].size();
  }
  // Every file of the index, as a user would remove it.
  void remove_index() const {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      fs::remove(root / fmt::format(".tavrin/index.sqlite{}", suffix));
  }
  // A project of `files` Rust files, each with one function, indexed by power-up.
  void write_indexed_tree(int files) {
    for (int i = 0; i < files; ++i)
      write_text(root / fmt::format("src/big/d{}/f{}.rs", i / 100, i), fmt::format("fn base_{}() {{}}\n", i));
    auto r = sb.tavrin({"power-up", "."}, test::in_dir(root));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find(fmt::format("Indexed {} file(s), {} symbol(s)", files, files)), std::string::npos)
        << r.out << r.err;
  }

  static constexpr int kEditedFiles = 4;
  // Edits src/edited/e<k>.rs in turn every 15 ms, each time with a function named
  // `prefix` and a running number, until `power_up` ends. Its exit status, and for
  // each file the name it was last written with (empty: never written).
  struct EditsDuring {
    std::optional<int> status;
    std::vector<std::string> last;
  };
  EditsDuring edit_while_running(BackgroundProcess& power_up, const std::string& prefix) {
    std::atomic<bool> done{false};
    std::vector<int> last(kEditedFiles, -1);
    std::thread editor([&] {
      for (int n = 0; !done; ++n) {
        const int k = n % kEditedFiles;
        write_text(root / fmt::format("src/edited/e{}.rs", k), fmt::format("fn {}{}() {{}}\n", prefix, n));
        last[static_cast<size_t>(k)] = n;
        std::this_thread::sleep_for(15ms);
      }
    });
    EditsDuring out{power_up.wait_exit(120s), {}};
    done = true;
    editor.join();
    for (int n : last) out.last.push_back(n < 0 ? std::string() : prefix + std::to_string(n));
    return out;
  }
  // Every file of `edits` holds, in the index, the function it was last written with.
  void expect_edits_current(const EditsDuring& edits, const std::string& context,
                            const BackgroundProcess& daemon) const {
    for (int k = 0; k < kEditedFiles; ++k) {
      const std::string& name = edits.last[static_cast<size_t>(k)];
      if (name.empty()) continue;
      const std::string file = (root / fmt::format("src/edited/e{}.rs", k)).string();
      EXPECT_TRUE(wait_until(
          [&] {
            return units_named(name) == 1 &&
                   count("SELECT COUNT(*) FROM memory_units WHERE file_path = ?1", file) == 2;
          },
          15s))
          << context << file << " is not current\n" << daemon.out();
    }
  }

  std::string head() const {
    std::string id = test::git(root, {"rev-parse", "HEAD"});
    return id.substr(0, 40);
  }

  Sandbox sb;
  fs::path root;
};

TEST_F(WatchDaemon, FileChangesReachTheIndexAndTheLedger) {
  auto daemon = start();
  const fs::path file = root / "src/lib.rs";

  write_text(file, "fn alpha() {}\nstruct Beta;\n");
  ASSERT_TRUE(wait_until([&] { return units_named("alpha") == 1 && units_named("Beta") == 1; }))
      << daemon->out() << daemon->err();
  EXPECT_TRUE(daemon->wait_for_out("↺ src/lib.rs (2 symbol(s))"));
  EXPECT_EQ(daemon->out().find("Auto-backup"), std::string::npos);  // auto_backup is off
  ASSERT_TRUE(wait_until([&] { return ledger_size() == 1; }));

  write_text(file, "fn alpha() {}\nfn gamma() {}\nfn delta() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("gamma") == 1 && units_named("Beta") == 0; }))
      << daemon->out();
  ASSERT_TRUE(wait_until([&] { return ledger_size() == 2; }));
  auto ledger = nlohmann::json::parse(read_text(root / ".tavrin/tavrin_manifest.json"))["evolution_ledger"];
  EXPECT_EQ(ledger[0]["tweak"], "`src/lib.rs` — added 2 symbol(s)");
  EXPECT_EQ(ledger[1]["tweak"], "`src/lib.rs` — added 1 symbol(s)");

  // The same bytes saved again: seen, but no ledger entry.
  write_text(file, "fn alpha() {}\nfn gamma() {}\nfn delta() {}\n");
  EXPECT_TRUE(daemon->wait_for_out("Unchanged: " + file.string())) << daemon->out();

  // A removal takes the file's units out of the index, with no ledger entry.
  fs::remove(file);
  EXPECT_TRUE(daemon->wait_for_out("Deleted: " + file.string())) << daemon->out();
  EXPECT_TRUE(wait_until([&] { return units_named("gamma") == 0; })) << daemon->out();
  EXPECT_EQ(ledger_size(), 2u);
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);  // still running
}

TEST_F(WatchDaemon, EachCommitBecomesOneUnitEvenInQuickSuccession) {
  auto daemon = start();
  write_text(root / "README.md", "hello\n");
  test::git(root, {"add", "README.md"});
  test::git(root, {"commit", "-q", "-m", "first commit"});
  const std::string first = head();
  ASSERT_TRUE(wait_until([&] { return commit_units(first) == 1; })) << daemon->out() << daemon->err();
  EXPECT_TRUE(daemon->wait_for_out("Indexed commit: " + first.substr(0, 8) + " — first commit"));
  EXPECT_TRUE(daemon->wait_for_out("Brain synced after commit -- all agents updated"));

  test::git(root, {"commit", "-q", "--allow-empty", "-m", "second"});
  const std::string second = head();
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "third"});
  const std::string third = head();
  ASSERT_TRUE(wait_until([&] { return commit_units(second) == 1 && commit_units(third) == 1; }))
      << daemon->out() << daemon->err();

  // All commit events are done once a later change has come through.
  ASSERT_TRUE(later_change_seen());
  for (const auto& sha : {first, second, third}) EXPECT_EQ(commit_units(sha), 1) << sha;
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE unit_type = ?1", "git_commit"), 3);
}

// A credential pasted into a commit message is masked before the commit unit is
// stored, before it is printed, and in the agent files that list recent commits.
TEST_F(WatchDaemon, ACommitMessageIsStoredAndShownMasked) {
  auto daemon = start();
  const std::string token = "gh" "p_" + std::string("aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz") + "123456";
  const std::string aws = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  write_text(root / "README.md", "hello\n");
  test::git(root, {"add", "README.md"});
  test::git(root, {"commit", "-q", "-m", "rotate token " + token + " aws_secret_access_key=" + aws});
  const std::string sha = head();
  ASSERT_TRUE(wait_until([&] { return commit_units(sha) == 1; })) << daemon->out() << daemon->err();
  EXPECT_TRUE(daemon->wait_for_out("Indexed commit: " + sha.substr(0, 8) +
                                   " — rotate token [GITHUB_TOKEN_REDACTED] "
                                   "aws_secret_access_key=[AWS_SECRET_REDACTED]"))
      << daemon->out();
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE symbol_name = ?1",
                  "rotate token [GITHUB_TOKEN_REDACTED] aws_secret_access_key=[AWS_SECRET_REDACTED]"),
            1);
  ASSERT_TRUE(daemon->wait_for_out("Brain synced after commit -- all agents updated")) << daemon->out();
  // The event of the commit message can come before git has moved the branch: the
  // sync that lists the commit may be a later one.
  for (const char* file : {"CLAUDE.md", "TAVRIN_CONTEXT.md", ".cursorrules"})
    EXPECT_TRUE(wait_until([&] { return read_text(root / file).find("rotate token") != std::string::npos; }))
        << file << "\n" << read_text(root / file);
  for (const std::string& secret : {token, aws}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE instr(content, ?1) OR instr(symbol_name, ?1)",
                    secret),
              0);
    EXPECT_EQ(daemon->out().find(secret), std::string::npos) << daemon->out();
    EXPECT_EQ(daemon->err().find(secret), std::string::npos);
    for (const char* file : {"CLAUDE.md", "TAVRIN_CONTEXT.md", ".cursorrules"}) {
      const std::string text = read_text(root / file);
      EXPECT_TRUE(text.find("rotate token") != std::string::npos) << file;
      EXPECT_EQ(text.find(secret), std::string::npos) << file << "\n" << text;
    }
  }
}

// A token used as a commit's author name is masked where the commit unit is
// stored; `search` shows it masked, and a query that matches a piece of the token
// highlights nothing inside the mask.
TEST_F(WatchDaemon, ACommitAuthorIsStoredAndSearchedMasked) {
  auto daemon = start();
  const std::string token = "gh" "p_" + std::string("Zq7Wc2Lp9Xv4Rt6Yb1Nm3Kd8Hs5Fg0Jx2Ae9");
  write_text(root / "README.md", "hello\n");
  test::git(root, {"add", "README.md"});
  test::git(root, {"commit", "-q", "--author", token + " <dev@example.com>", "-m", "wombat release"});
  const std::string sha = head();
  ASSERT_TRUE(wait_until([&] { return commit_units(sha) == 1; })) << daemon->out() << daemon->err();
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE unit_type = 'git_commit' AND content = ?1",
                  "commit " + sha + "\nAuthor: [GITHUB_TOKEN_REDACTED]\n\nwombat release"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE instr(content, ?1)", token.substr(4)), 0);
  // The queries match the summary, the token's prefix and the start of its body
  // (FTS5 splits the token at "_"), were the token stored.
  for (const std::string& query : std::vector<std::string>{"wombat", "ghp", "Zq7Wc2*", "author"}) {
    SCOPED_TRACE(query);
    auto found = sb.tavrin({"search", query}, test::in_dir(root));
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out.find(token.substr(4, 12)), std::string::npos) << found.out;
    if (query == "wombat" || query == "author") {
      EXPECT_NE(found.out.find("[GITHUB_TOKEN_REDACTED]"), std::string::npos) << found.out;
    }
  }
  auto wombat = sb.tavrin({"search", "wombat"}, test::in_dir(root));
  EXPECT_NE(wombat.out.find("Author: [GITHUB_TOKEN_REDACTED] [wombat] release"), std::string::npos)
      << wombat.out;
  EXPECT_EQ(daemon->out().find(token), std::string::npos) << daemon->out();
}

// A repository whose first commit is older than the daemon, and two commits made while it runs.
TEST_F(WatchDaemon, ACommitMadeBeforeTheStartIsNeverRecorded) {
  write_text(root / "README.md", "hello\n");
  test::git(root, {"add", "README.md"});
  test::git(root, {"commit", "-q", "-m", "before the daemon"});
  const std::string first = head();
  auto daemon = start();
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "second"});
  const std::string second = head();
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "third"});
  const std::string third = head();
  ASSERT_TRUE(wait_until([&] { return commit_units(second) == 1 && commit_units(third) == 1; }))
      << daemon->out() << daemon->err();

  // All commit events are done once a later change has come through.
  ASSERT_TRUE(later_change_seen());
  EXPECT_EQ(commit_units(first), 0) << daemon->out();
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE unit_type = ?1", "git_commit"), 2);
  EXPECT_EQ(daemon->out().find("Indexed commit: " + first.substr(0, 8)), std::string::npos);
}

TEST_F(WatchDaemon, LeavesOutWhatPowerUpLeavesOutAndFollowsRuleChanges) {
  write_text(root / ".gitignore", ".env\nbuild/\n");
  write_text(root / "sub/.ignore", "*.gen.rs\n");
  fs::create_directories(root / "build");
  fs::create_directories(root / ".github/workflows");
  auto daemon = start();
  // An agent file is no source file: a user's edit of it is not indexed and gets
  // no ledger entry; the next sync keeps the user's text and adds its block.
  write_text(root / ".cursorrules", "Use tabs.\n");
  write_text(root / ".env", "API_KEY=abc123\n");
  write_text(root / "build/out.rs", "fn built() {}\n");
  write_text(root / "sub/x.gen.rs", "fn generated() {}\n");
  write_text(root / ".github/workflows/ci.rs", "fn workflow() {}\n");
  write_text(root / "src/kept.rs", "fn kept() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("kept") == 1; })) << daemon->out() << daemon->err();
  for (const char* rel : {".env", "build/out.rs", "sub/x.gen.rs", ".github/workflows/ci.rs", ".cursorrules"})
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE file_path = ?1", (root / rel).string()), 0)
        << rel;
  ASSERT_TRUE(wait_until([&] { return ledger_size() == 1; }));
  auto ledger = nlohmann::json::parse(read_text(root / ".tavrin/tavrin_manifest.json"))["evolution_ledger"];
  EXPECT_EQ(ledger[0]["file_path"], "src/kept.rs");
  ASSERT_TRUE(wait_until([&] {
    std::string now = read_text(root / ".cursorrules");
    return now.starts_with("Use tabs.\n") && now.size() > std::string("Use tabs.\n").size();
  })) << read_text(root / ".cursorrules");

  // The rules as they are now: build/ no longer ignored, a new name ignored.
  write_text(root / ".gitignore", ".env\nsecret.rs\n");
  write_text(root / "src/secret.rs", "fn secret_fn() {}\n");
  write_text(root / "build/out.rs", "fn built_again() {}\n");
  write_text(root / "src/kept.rs", "fn kept_again() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("kept_again") == 1; })) << daemon->out();
  EXPECT_EQ(units_named("secret_fn"), 0);
  EXPECT_EQ(units_named("built_again"), 1);
}

// What power-up would never index stays out of the index, of search and of what an
// agent is served, whichever files change while the daemon runs.
TEST_F(WatchDaemon, OnlySourceFilesReachTheIndexSearchOrAnAgent) {
  auto daemon = start();
  // No ignore file names the .env: the selection alone keeps it out.
  write_text(root / ".env", "SECRET_KEY=abcd1234supersecretvalue\n");
  write_text(root / "README.md", "# readmemarkerword\n");
  write_text(root / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pngmarkerword");
  write_text(root / "app/urls.py~", "backupmarkerword = 1\n");
  write_text(root / "runtime/queries/x.scm", "(scmmarkerword)\n");
  write_text(root / "src/kept.rs", "fn kept() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("kept") == 1; })) << daemon->out() << daemon->err();
  // And once more after they change again.
  write_text(root / ".env", "SECRET_KEY=abcd1234supersecretvalue2\n");
  write_text(root / "README.md", "# readmemarkerword again\n");
  write_text(root / "src/kept.rs", "fn kept_again() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("kept_again") == 1; })) << daemon->out();

  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE file_path IS NOT NULL AND file_path != ?1",
                  (root / "src/kept.rs").string()),
            0);
  EXPECT_TRUE(daemon->wait_for_out("Not indexed: " + (root / ".env").string())) << daemon->out();
  for (const char* word : {"supersecretvalue", "abcd1234supersecretvalue", "readmemarkerword",
                           "pngmarkerword", "backupmarkerword", "scmmarkerword"}) {
    auto found = sb.tavrin({"search", word}, test::in_dir(root));
    EXPECT_NE(found.out.find("No results for: "), std::string::npos) << word << "\n" << found.out;
  }
  std::string calls;
  int id = 1;
  for (const char* path : {".env", "README.md", "logo.png", "urls.py~", "x.scm"})
    calls += json_call(id++, "get_file_content", {{"path", path}});
  auto served = sb.tavrin({"start-mcp"}, stdin_in(root, calls));
  ASSERT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out.find("supersecretvalue"), std::string::npos) << served.out;
  EXPECT_EQ(served.out.find("markerword"), std::string::npos) << served.out;
  size_t not_found = 0;
  for (size_t at = 0; (at = served.out.find("not found in workspace index", at)) != std::string::npos; ++at)
    ++not_found;
  EXPECT_EQ(not_found, 5u) << served.out;
}

// Rows that earlier versions stored for files of no known language (language
// "unknown") leave the index at the daemon's start-up rescan and at power-up;
// commit units stay.
TEST_F(WatchDaemon, RowsOfNoKnownLanguageLeaveAtARescanAndAtPowerUp) {
  write_text(root / "src/a.rs", "fn source_fn() {}\n");
  write_text(root / "README.md", "# readme\n");
  write_text(root / "notes.txt", "notes\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  auto plant = [&] {
    auto conn = store::Connection::open(root / ".tavrin/index.sqlite");
    ASSERT_TRUE(conn);
    for (const char* rel : {"README.md", "notes.txt", "CLAUDE.md"})
      ASSERT_TRUE(conn->execute(
          "INSERT INTO memory_units(id, unit_type, file_path, language, content, sha256, created_at, "
          "updated_at) VALUES(?1, 'file', ?2, 'unknown', 'old row', 'x', '2020-01-01T00:00:00+00:00', "
          "'2020-01-01T00:00:00+00:00')",
          new_uuid_v4(), (root / rel).string()));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO memory_units(id, unit_type, symbol_name, language, content, sha256, created_at, "
        "updated_at) VALUES(?1, 'git_commit', 'a commit', 'git', 'commit', ?2, "
        "'2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')",
        new_uuid_v4(), new_uuid_v4()));
  };
  auto unknown = [&] { return count("SELECT COUNT(*) FROM memory_units WHERE language = ?1", "unknown"); };
  auto commits = [&] { return count("SELECT COUNT(*) FROM memory_units WHERE unit_type = ?1", "git_commit"); };

  plant();
  ASSERT_EQ(unknown(), 3);
  {
    auto daemon = start();
    ASSERT_TRUE(wait_until([&] { return unknown() == 0; }, 30s)) << daemon->out() << daemon->err();
    EXPECT_EQ(units_named("source_fn"), 1);
    EXPECT_EQ(commits(), 1);
    daemon->stop();
  }
  plant();
  auto again = sb.tavrin({"power-up", "."}, test::in_dir(root));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Removed 3 file(s) no longer in the project from the index"), std::string::npos)
      << again.out;
  EXPECT_EQ(unknown(), 0);
  EXPECT_EQ(units_named("source_fn"), 1);
  EXPECT_EQ(commits(), 2);
}

// `init` then `watch`, as init's closing line says: the daemon indexes the tree
// it finds with no file in the index, before it reports that it is ready, and
// every hint that sends a user to `tavrin watch` then tells the truth.
TEST_F(WatchDaemon, InitThenWatchIndexesTheTree) {
  write_text(root / "src/multidict.rs",
             "/// Keys with many values.\npub struct MultiDict;\npub fn lookup_multi() {}\n");
  write_text(root / "web/app.py", "def serve():\n    pass\n");
  write_text(root / "README.md", "# readme\n");
  auto daemon = start();
  const std::string out = daemon->out();
  const size_t indexed = out.find("Indexed 2 file(s), 3 symbol(s): the index held no file yet");
  ASSERT_NE(indexed, std::string::npos) << out << daemon->err();
  EXPECT_LT(indexed, out.find(test::kWatchReady));

  auto found = sb.tavrin({"search", "MultiDict"}, test::in_dir(root));
  EXPECT_NE(found.out.find("multidict.rs"), std::string::npos) << found.out;
  std::string calls = json_call(1, "get_file_content", {{"path", "src/multidict.rs"}});
  auto served = sb.tavrin({"start-mcp"}, stdin_in(root, calls));
  EXPECT_NE(served.out.find("pub fn lookup_multi"), std::string::npos) << served.out;
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE file_path = ?1", (root / "README.md").string()), 0);
  // The agent files were written after the index was built.
  EXPECT_NE(read_text(root / "TAVRIN_CONTEXT.md").find("multidict.rs"), std::string::npos)
      << read_text(root / "TAVRIN_CONTEXT.md");

  // A restart finds files in the index and only catches up.
  daemon->stop();
  auto restarted = start();
  EXPECT_EQ(restarted->out().find("the index held no file yet"), std::string::npos) << restarted->out();
}

// power-up of a large watched project while files are edited all along: once it
// has ended, every edited file is current in the index within seconds, whoever
// wrote last, and no change was given up.
TEST_F(WatchDaemon, EditsMadeDuringAPowerUpAreAllCurrentSoonAfterItEnds) {
  write_indexed_tree(3000);
  auto daemon = start();
  for (int run = 0; run < 3; ++run) {
    auto power_up = sb.start_tavrin({"power-up", "."}, test::in_dir(root));
    ASSERT_TRUE(power_up->wait_for_out("Crawling files", 60s)) << power_up->out() << power_up->err();
    const EditsDuring edits = edit_while_running(*power_up, fmt::format("edit_{}_", run));
    ASSERT_EQ(edits.status, 0) << "run " << run << "\n" << power_up->out() << power_up->err();
    expect_edits_current(edits, fmt::format("run {}: ", run), *daemon);
  }
  EXPECT_EQ(daemon->out().find("indexed with a rescan once"), std::string::npos) << daemon->out();
  EXPECT_EQ(units_named("base_2999"), 1);
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

// A power-up reads a file, then waits for the index's write lock; meanwhile the
// file is edited and the daemon, waiting too, indexes the new text. Whichever of
// them gets the lock first, the index ends with the file as it is on disk.
TEST_F(WatchDaemon, APowerUpNeverLeavesAnOlderTextThanTheFileHolds) {
  for (int i = 0; i < 50; ++i)
    write_text(root / fmt::format("src/base/f{}.rs", i), fmt::format("fn base_{}() {{}}\n", i));
  const fs::path edited = root / "src/edited.rs";
  write_text(edited, "fn before_edit() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  auto daemon = start();
  for (int round = 0; round < 4; ++round) {
    auto lock = store::Connection::open(root / ".tavrin/index.sqlite");
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE"));
    auto power_up = sb.start_tavrin({"power-up", "."}, test::in_dir(root));
    ASSERT_TRUE(power_up->wait_for_out("Crawling files", 60s)) << power_up->out() << power_up->err();
    std::this_thread::sleep_for(1s);  // every file read; the writer waits for the lock
    const std::string name = fmt::format("edit_round_{}", round);
    write_text(edited, fmt::format("fn {}() {{}}\n", name));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 400 * round));  // the daemon waits too
    ASSERT_TRUE(lock->exec("ROLLBACK"));
    ASSERT_EQ(power_up->wait_exit(120s), 0) << power_up->out() << power_up->err();
    EXPECT_TRUE(wait_until(
        [&] {
          return units_named(name) == 1 &&
                 count("SELECT COUNT(*) FROM memory_units WHERE file_path = ?1", edited.string()) == 2;
        },
        15s))
        << "round " << round << ": the index does not hold the edit\n" << daemon->out();
  }
  EXPECT_EQ(daemon->out().find("indexed with a rescan once"), std::string::npos) << daemon->out();
}

// A write lock held by another process for longer than the daemon would try a
// failing change (six attempts, about 15 s of pauses): the change waits for it,
// is never given up, and is indexed once the lock is free.
TEST_F(WatchDaemon, AChangeThatMeetsALockedIndexWaitsForItHoweverLong) {
  auto daemon = start();
  auto lock = store::Connection::open(root / ".tavrin/index.sqlite");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE"));
  const fs::path file = root / "src/locked.rs";
  write_text(file, "fn locked_fn() {}\n");
  const std::string waits = "Index locked by another process; " + file.string() + " waits ";
  auto attempts = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = daemon->out().find(waits, at)) != std::string::npos; at += waits.size()) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return attempts() > 8; }, 60s)) << daemon->out() << daemon->err();
  ASSERT_TRUE(lock->exec("ROLLBACK"));

  ASSERT_TRUE(wait_until([&] { return units_named("locked_fn") == 1; }, 30s)) << daemon->out();
  ASSERT_TRUE(wait_until([&] { return ledger_size() == 1; }));
  for (const char* never : {"indexed with a rescan once", "Error processing", "Retrying ", "damaged"})
    EXPECT_EQ(daemon->out().find(never), std::string::npos) << never << "\n" << daemon->out();
  EXPECT_TRUE(test::set_aside_indexes(root).empty()) << "a locked index is no damaged one";
}

// Counts the brain sync's writes of TAVRIN_CONTEXT.md from its creation on.
class ContextWrites {
 public:
  explicit ContextWrites(const fs::path& root)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, root.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~ContextWrites() { ::close(fd_); }
  // Writes seen so far (a root folder sees few events: its queue does not overflow).
  int count() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if (ev->len && std::string_view(ev->name) == "TAVRIN_CONTEXT.md") ++writes_;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return writes_;
  }

 private:
  int fd_;
  int writes_ = 0;
};

// More changes than the kernel queues (fs.inotify.max_queued_events, 16,384 by
// default) while the daemon takes none: it is stopped for the whole burst, so the
// queue overflows however slowly the burst is written.
TEST_F(WatchDaemon, ABurstBeyondTheKernelQueueLosesNothingAndSyncsOnceDrained) {
  size_t limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  ASSERT_GT(limit, 0u);
  constexpr int kOld = 100, kNew = 12000, kFolders = 40, kLate = 50;
  auto old_text = [](int i, const char* word) { return fmt::format("fn {}_{}() {{}}\n", word, i); };
  for (int i = 0; i < kOld; ++i) write_text(root / fmt::format("src/old/f{}.rs", i), old_text(i, "old"));
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  for (int k = 0; k < kFolders; ++k) fs::create_directories(root / fmt::format("src/burst/d{}", k));
  Settings s;
  s.debounce_ms = 20;
  s.threshold = 1'000'000;  // the touches below are no loop
  auto daemon = start(s);
  ContextWrites syncs(root);
  ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);

  std::map<std::string, std::string> expected;  // path text -> content written
  auto put = [&](const fs::path& path, std::string text) {
    write_text(path, text);
    expected[path.string()] = std::move(text);
  };
  for (int i = 0; i < kNew; ++i)
    put(root / fmt::format("src/burst/d{}/f{}.rs", i % kFolders, i), old_text(i, "burst"));
  for (int i = 0; i < kLate; ++i)  // a folder made in the middle of it
    put(root / fmt::format("src/burst/late/f{}.rs", i), old_text(i, "late"));
  for (int i = 0; i < kOld; ++i) put(root / fmt::format("src/old/f{}.rs", i), old_text(i, "new"));
  // Whatever room the kernel queue has left is filled: a close after opening for
  // writing is a notification, two files in turn since the kernel merges a
  // notification only into an identical last one.
  const fs::path touched[] = {root / "src/touch_a.rs", root / "src/touch_b.rs"};
  put(touched[0], "fn touch_a() {}\n");
  put(touched[1], "fn touch_b() {}\n");
  for (size_t i = 0; i < limit + 8192; ++i) {
    int fd = ::open(touched[i % 2].c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
  ASSERT_TRUE(daemon->wait_for_out("the kernel's event queue overflowed; the tree will be rescanned", 60s))
      << daemon->out() << daemon->err();

  auto in_step = [&] {
    auto pool = store::DatabasePool::open(root / ".tavrin/index.sqlite",
                                          {.mode = store::OpenMode::ReadOnly});
    if (!pool) return size_t{0};
    auto rows = pool->query("SELECT file_path, sha256 FROM memory_units WHERE unit_type = 'file'");
    if (!rows) return size_t{0};
    size_t matching = 0;
    for (const auto& row : *rows) {
      auto it = expected.find(row.text(0));
      if (it != expected.end() && sha256_hex(it->second) == row.text(1)) ++matching;
    }
    return matching;
  };
  auto burst_units = [&] {
    return count("SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file' AND file_path LIKE ?1",
                 (root / "src/burst/%").string());
  };
  ASSERT_TRUE(wait_until([&] { return burst_units() == kNew + kLate; }, 180s))
      << burst_units() << " of " << kNew + kLate << "\n" << daemon->err();
  ASSERT_TRUE(wait_until([&] { return in_step() == expected.size(); }, 60s))
      << in_step() << " of " << expected.size() << " files as written";
  ASSERT_TRUE(wait_until([&] { return syncs.count() >= 1; })) << "no brain sync after the burst";
  // One sync per drained queue: a handful at most, where one per event made thousands.
  EXPECT_LE(syncs.count(), 20);
  // The overflow made a rescan of its own, besides the one at start-up.
  const std::string out = daemon->out();
  EXPECT_NE(out.find("Rescanned " + root.string() + ": ", out.find("event queue overflowed")),
            std::string::npos)
      << out;
}

// The units of files that are gone: each way a file or a folder leaves the tree,
// while a file saved by rename (written aside, moved over) keeps its units.
TEST_F(WatchDaemon, FilesThatAreGoneLeaveTheIndex) {
  write_text(root / "src/removed.rs", "fn removed_fn() {}\n");
  write_text(root / "src/old_name.rs", "fn renamed_fn() {}\n");
  write_text(root / "src/moved/a.rs", "fn moved_a() {}\n");
  write_text(root / "src/moved/deep/b.rs", "fn moved_b() {}\n");
  write_text(root / "src/wiped/c.rs", "fn wiped_c() {}\n");
  write_text(root / "src/saved.rs", "fn saved_fn() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  auto daemon = start();
  auto file_units = [&](const std::string& rel) {
    return count("SELECT COUNT(*) FROM memory_units WHERE file_path = ?1", (root / rel).string());
  };

  fs::remove(root / "src/removed.rs");
  fs::rename(root / "src/old_name.rs", root / "src/new_name.rs");
  fs::rename(root / "src/moved", sb.root() / "moved_out");  // one event, for the folder
  fs::remove_all(root / "src/wiped");
  // An editor's save: the old file moved aside, the new one written in its place.
  fs::rename(root / "src/saved.rs", root / "src/saved.rs~");
  write_text(root / "src/saved.rs", "fn saved_fn() {}\nfn saved_again() {}\n");
  fs::remove(root / "src/saved.rs~");

  auto gone = [&] {
    return units_named("removed_fn") == 0 && units_named("moved_a") == 0 &&
           units_named("moved_b") == 0 && units_named("wiped_c") == 0 &&
           file_units("src/old_name.rs") == 0 && file_units("src/saved.rs~") == 0;
  };
  ASSERT_TRUE(wait_until(gone, 30s)) << daemon->out() << daemon->err();
  ASSERT_TRUE(wait_until([&] { return units_named("saved_again") == 1; })) << daemon->out();
  ASSERT_TRUE(later_change_seen());
  EXPECT_EQ(file_units("src/new_name.rs"), 2);
  EXPECT_EQ(units_named("renamed_fn"), 1);
  EXPECT_EQ(file_units("src/saved.rs"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH ?1",
                  "removed_fn OR moved_a OR moved_b OR wiped_c"),
            0);
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

TEST_F(WatchDaemon, ABranchSwitchLeavesNoFileTheNewTreeLacks) {
  write_text(root / "src/common.rs", "fn common_fn() {}\n");
  test::git(root, {"add", "src"});
  test::git(root, {"commit", "-q", "-m", "base"});
  std::string base = test::git(root, {"symbolic-ref", "--short", "HEAD"});
  base.erase(base.find_last_not_of('\n') + 1);
  test::git(root, {"checkout", "-q", "-b", "feature"});
  write_text(root / "src/feature_only.rs", "fn feature_fn() {}\n");
  write_text(root / "src/feat/x.rs", "fn feat_x() {}\n");
  test::git(root, {"add", "src"});
  test::git(root, {"commit", "-q", "-m", "feature"});
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  auto daemon = start();

  for (int round = 0; round < 2; ++round) {
    test::git(root, {"checkout", "-q", base});
    ASSERT_TRUE(wait_until([&] { return units_named("feature_fn") == 0 && units_named("feat_x") == 0; },
                           30s))
        << round << daemon->out() << daemon->err();
    test::git(root, {"checkout", "-q", "feature"});
    ASSERT_TRUE(wait_until([&] { return units_named("feature_fn") == 1 && units_named("feat_x") == 1; },
                           30s))
        << round << daemon->out() << daemon->err();
  }
  EXPECT_EQ(units_named("common_fn"), 1);
}

// The rescan at start finds what went while no daemon watched: removed files and
// files an ignore rule now leaves out.
TEST_F(WatchDaemon, ARescanDropsWhatIsGoneOrNowIgnored) {
  write_text(root / "src/kept.rs", "fn kept_fn() {}\n");
  write_text(root / "src/removed.rs", "fn removed_fn() {}\n");
  write_text(root / "src/gen/out.rs", "fn generated_fn() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  ASSERT_EQ(units_named("generated_fn"), 1);
  fs::remove(root / "src/removed.rs");
  write_text(root / ".gitignore", "gen/\n");

  auto daemon = start();
  ASSERT_TRUE(wait_until([&] { return units_named("removed_fn") == 0 && units_named("generated_fn") == 0; },
                         30s))
      << daemon->out() << daemon->err();
  EXPECT_EQ(units_named("kept_fn"), 1);
}

// power-up of a project whose daemon runs and indexes edits all along: each run
// ends well, whoever holds the index's write lock when the other writes.
TEST_F(WatchDaemon, PowerUpBesideARunningWatchNeverFails) {
  for (int i = 0; i < 200; ++i)
    write_text(root / fmt::format("src/base/f{}.rs", i), fmt::format("fn base_{}() {{}}\n", i));
  auto daemon = start();
  for (int run = 0; run < 10; ++run) {
    std::atomic<bool> done{false};
    std::thread editor([&] {
      for (int n = 0; !done; ++n)
        write_text(root / fmt::format("src/edit/e{}.rs", n % 40),
                   fmt::format("fn edit_{}_{}() {{}}\n", run, n));
    });
    auto r = sb.tavrin({"power-up", "."}, test::in_dir(root));
    done = true;
    editor.join();
    ASSERT_EQ(r.status, 0) << "run " << run << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("Indexed "), std::string::npos) << r.out;
  }
  EXPECT_EQ(units_named("base_199"), 1);
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

// The index file removed under a running daemon and built anew by power-up (aside,
// then renamed into place), or not built again at all: the daemon writes the file
// at the index path, and no change or commit made after is lost or given up.
TEST_F(WatchDaemon, AReplacedIndexFileIsFollowedAndNoChangeIsGivenUp) {
  write_text(root / "src/kept.rs", "fn kept_fn() {}\n");
  write_text(root / "src/other.rs", "fn other_fn() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  auto daemon = start();

  remove_index();
  auto r = sb.tavrin({"power-up", "."}, test::in_dir(root));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  write_text(root / "src/kept.rs", "fn kept_fn() {}\nfn edited_fn() {}\n");
  write_text(root / "src/fresh.rs", "fn fresh_fn() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("edited_fn") == 1 && units_named("fresh_fn") == 1; },
                         30s))
      << daemon->out() << daemon->err();
  auto found = sb.tavrin({"search", "fresh_fn"}, test::in_dir(root));
  EXPECT_NE(found.out.find("fresh.rs"), std::string::npos) << found.out;
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "after the new index"});
  const std::string sha = head();
  EXPECT_TRUE(wait_until([&] { return commit_units(sha) == 1; }, 30s)) << daemon->out();

  // No power-up: the daemon makes the index again as its start-up would.
  remove_index();
  write_text(root / "src/kept.rs", "fn kept_fn() {}\nfn edited_again() {}\n");
  ASSERT_TRUE(wait_until(
      [&] {
        return units_named("edited_again") == 1 && units_named("other_fn") == 1 &&
               units_named("fresh_fn") == 1;
      },
      30s))
      << daemon->out() << daemon->err();
  EXPECT_EQ(units_named("edited_fn"), 0);

  const std::string log = daemon->out() + daemon->err();
  for (const char* never : {"indexed with a rescan once", "readonly", "Error processing"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

// An older copy of the index put over it in place (the same file, as `cp` leaves
// it), then nothing else touched: the daemon notices without an event, and the
// files made since the copy come back, to the index and to an agent.
TEST_F(WatchDaemon, AnOlderIndexCopiedOverInPlaceIsBroughtInStepWithoutAnEvent) {
  write_text(root / "src/old.rs", "fn old_fn() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  const std::string older = test::index_copy(root, sb.root() / "older.sqlite");
  auto daemon = start();
  for (int i = 0; i < 4; ++i) write_text(root / fmt::format("src/new{}.rs", i), fmt::format("fn new_{}() {{}}\n", i));
  write_text(root / "src/old.rs", "fn old_edited() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("new_3") == 1 && units_named("old_edited") == 1; }))
      << daemon->out() << daemon->err();
  std::this_thread::sleep_for(200ms);  // every held event delivered: none comes after the copy

  test::overwrite_index_in_place(root, older);
  ASSERT_EQ(units_named("new_0"), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        return units_named("new_0") == 1 && units_named("new_3") == 1 && units_named("old_edited") == 1 &&
               units_named("old_fn") == 0;
      },
      30s))
      << daemon->out() << daemon->err();
  EXPECT_TRUE(daemon->wait_for_out("The index file was written in place by another process: reopened")) << daemon->out();
  auto served = sb.tavrin({"start-mcp"}, stdin_in(root, json_call(1, "get_file_content", {{"path", "src/new2.rs"}})));
  EXPECT_NE(served.out.find("fn new_2()"), std::string::npos) << served.out;
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

// The index emptied to zero bytes, then nothing else touched: the daemon builds it
// again whole, and an agent that asked meanwhile made no empty index of it.
TEST_F(WatchDaemon, AnIndexEmptiedToZeroBytesIsBuiltAgainWithoutAnEvent) {
  for (int i = 0; i < 5; ++i) write_text(root / fmt::format("src/f{}.rs", i), fmt::format("fn kept_{}() {{}}\n", i));
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  auto daemon = start();
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "recorded"});
  const std::string sha = head();
  ASSERT_TRUE(wait_until([&] { return commit_units(sha) == 1; })) << daemon->out();

  test::overwrite_index_in_place(root, "");
  ASSERT_TRUE(wait_until([&] { return units_named("kept_0") == 1 && units_named("kept_4") == 1; }, 30s))
      << daemon->out() << daemon->err();
  EXPECT_TRUE(daemon->wait_for_out("The index file was emptied: reopened")) << daemon->out();
  EXPECT_TRUE(daemon->wait_for_out("Indexed 5 file(s), 5 symbol(s): the index held no file yet")) << daemon->out();
  auto served = sb.tavrin({"start-mcp"}, stdin_in(root, json_call(1, "get_file_content", {{"path", "src/f3.rs"}})));
  EXPECT_NE(served.out.find("fn kept_3()"), std::string::npos) << served.out;
  // Later changes go on into the rebuilt index.
  write_text(root / "src/f0.rs", "fn after_rebuild() {}\n");
  EXPECT_TRUE(wait_until([&] { return units_named("after_rebuild") == 1 && units_named("kept_0") == 0; }))
      << daemon->out();
}

// An agent's server that keeps the index open across calls reads no stale
// connection: over an older copy put in place, then over an emptied index, it
// serves each file as soon as the daemon has brought it back.
TEST_F(WatchDaemon, AServerThatKeepsTheIndexOpenServesWhatTheDaemonBringsBack) {
  write_text(root / "src/old.rs", "fn old_fn() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  const std::string older = test::index_copy(root, sb.root() / "older.sqlite");
  auto daemon = start();
  auto server = sb.start_tavrin({"start-server", "-p", "0"}, test::in_dir(root));
  const std::string listening = "listening on 127.0.0.1:";
  ASSERT_TRUE(server->wait_for_out("Bound workspace: ")) << server->out() << server->err();
  const std::string out = server->out();
  const size_t at = out.find(listening);
  ASSERT_NE(at, std::string::npos) << out;
  const auto port = static_cast<uint16_t>(std::stoi(out.substr(at + listening.size())));
  int id = 0;
  auto served = [&](const std::string& rel) {
    test::LoopbackClient client(port);
    client.send(json_call(++id, "get_file_content", {{"path", rel}}));
    return client.read_line().value_or("");
  };
  ASSERT_NE(served("src/old.rs").find("fn old_fn()"), std::string::npos);

  write_text(root / "src/new.rs", "fn new_fn() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("new_fn") == 1; })) << daemon->out();
  ASSERT_NE(served("src/new.rs").find("fn new_fn()"), std::string::npos);
  std::this_thread::sleep_for(200ms);  // every held event delivered: none comes after the copy

  test::overwrite_index_in_place(root, older);
  EXPECT_TRUE(wait_until([&] { return served("src/new.rs").find("fn new_fn()") != std::string::npos; }, 30s))
      << daemon->out() << served("src/new.rs");
  test::overwrite_index_in_place(root, "");
  EXPECT_TRUE(wait_until(
      [&] {
        return served("src/new.rs").find("fn new_fn()") != std::string::npos &&
               served("src/old.rs").find("fn old_fn()") != std::string::npos;
      },
      30s))
      << daemon->out() << served("src/old.rs");
}

// Writes of the index fail for longer than the retries last (a full disk, a
// `.tavrin` that cannot be written): the edit and the removal made meanwhile are
// given up, then, once writes work again, brought in with no further event.
TEST_F(WatchDaemon, ChangesGivenUpAreIndexedOnceTheIndexCanBeWrittenAgain) {
  write_text(root / "src/gone.rs", "fn gone_fn() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  auto daemon = start();
  const fs::path edited = root / "src/edited.rs";
  {
    test::IndexWritesFail failing(root);
    write_text(edited, "fn written_while_failing() {}\n");
    fs::remove(root / "src/gone.rs");
    for (const fs::path& path : {edited, root / "src/gone.rs"})
      ASSERT_TRUE(daemon->wait_for_out("Kept " + path.string() + ": indexed with a rescan once", 90s))
          << daemon->out() << daemon->err();
    // Tried many times meanwhile, the edit is never shown as indexed.
    EXPECT_EQ(daemon->out().find("src/edited.rs ("), std::string::npos) << daemon->out();
  }
  ASSERT_TRUE(wait_until([&] { return units_named("written_while_failing") == 1 && units_named("gone_fn") == 0; },
                         30s))
      << daemon->out() << daemon->err();
  EXPECT_TRUE(daemon->wait_for_out("The index can be written again: 2 change(s) and 0 new commit(s) kept; rescanning"))
      << daemon->out();
  EXPECT_EQ(occurrences(daemon->out(), "The index cannot be written: "), 1u) << daemon->out();
  EXPECT_TRUE(daemon->wait_for_out("↺ src/edited.rs (1 symbol(s))")) << daemon->out();
  ASSERT_TRUE(later_change_seen()) << daemon->out();
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
  // Writes that fail leave the file as it was: it is never taken for a damaged one.
  EXPECT_TRUE(test::set_aside_indexes(root).empty());
  EXPECT_EQ(daemon->out().find("damaged"), std::string::npos) << daemon->out();
}

// A commit made while the index cannot be written is kept, told once however many
// times it is tried meanwhile, and recorded once writes work again, with no further
// event; never twice.
TEST_F(WatchDaemon, ACommitMadeWhileWritesFailIsRecordedOnceTheyWorkAgain) {
  auto daemon = start();
  std::string made;
  {
    test::IndexWritesFail failing(root);
    write_text(root / "README.md", "hello\n");
    test::git(root, {"add", "README.md"});
    test::git(root, {"commit", "-q", "-m", "made while writes fail"});
    made = head();
    ASSERT_TRUE(daemon->wait_for_out("The index cannot be written: ", 30s)) << daemon->out() << daemon->err();
    std::this_thread::sleep_for(5s);  // the kept commit is tried again every 2 s meanwhile
    EXPECT_EQ(occurrences(daemon->out(), "The index cannot be written: "), 1u) << daemon->out();
  }
  ASSERT_TRUE(wait_until([&] { return commit_units(made) == 1; }, 30s)) << daemon->out() << daemon->err();
  auto found = sb.tavrin({"search", "writes"}, test::in_dir(root));
  EXPECT_NE(found.out.find("made while writes fail"), std::string::npos) << found.out << found.err;
  ASSERT_TRUE(later_change_seen()) << daemon->out();
  EXPECT_EQ(commit_units(made), 1);
  EXPECT_EQ(occurrences(daemon->out(), "Indexed commit: " + made.substr(0, 8)), 1u) << daemon->out();
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

// The log lines the daemon writes at INFO and above (what it logs without -v) in
// `out` from `from` on.
std::vector<std::string> default_log_lines(const std::string& out, size_t from) {
  std::vector<std::string> lines;
  size_t at = from;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.find("tavrin::") != std::string::npos &&
        (line.find("INFO") != std::string::npos || line.find("WARN") != std::string::npos ||
         line.find("ERROR") != std::string::npos))
      lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// One cause, one story: an outage of the index's writes met by 300 new files and a
// commit is logged when it starts and when it ends, with how many changes and new
// commits it kept (a commit recorded before it is no new one), and nothing per file
// or per retry at the default level. Then everything kept reaches the index.
TEST_F(WatchDaemon, AnOutageOfTheIndexIsLoggedOnceWhenItStartsAndEndsWithWhatItKept) {
  constexpr int kFiles = 300;
  auto daemon = start();
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "recorded before"});
  const std::string before = head();
  ASSERT_TRUE(wait_until([&] { return commit_units(before) == 1; })) << daemon->out();
  ASSERT_TRUE(later_change_seen()) << daemon->out();
  const size_t from = daemon->out().size();
  std::string made;
  {
    test::IndexWritesFail failing(root);
    for (int i = 0; i < kFiles; ++i)
      write_text(root / fmt::format("src/out/f{}.rs", i), fmt::format("fn kept_{}() {{}}\n", i));
    test::git(root, {"commit", "-q", "--allow-empty", "-m", "made while writes fail"});
    made = head();
    // Each file met the failure and was given up after its retries (a DEBUG line).
    const std::string given_up = "Kept " + (root / "src/out/").string();
    ASSERT_TRUE(wait_until([&] { return occurrences(daemon->out(), given_up) == kFiles; }, 120s))
        << occurrences(daemon->out(), given_up) << "\n" << daemon->out().substr(from, 20000);
  }
  ASSERT_TRUE(daemon->wait_for_out("The index can be written again: ", 30s)) << daemon->out().substr(from, 20000);
  ASSERT_TRUE(wait_until([&] {
    return count("SELECT COUNT(*) FROM memory_units WHERE symbol_name LIKE ?1", "kept_%") == kFiles &&
           commit_units(made) == 1;
  }, 60s)) << daemon->out().substr(from, 20000);
  ASSERT_TRUE(later_change_seen()) << daemon->out();

  const std::string out = daemon->out();
  const auto lines = default_log_lines(out, from);
  std::string shown;
  for (const auto& line : lines) shown += line + "\n";
  EXPECT_LE(lines.size(), 6u) << shown;
  EXPECT_EQ(occurrences(out.substr(from), "The index cannot be written: "), 1u) << shown;
  EXPECT_EQ(occurrences(out.substr(from),
                        fmt::format("The index can be written again: {} change(s) and 1 new commit(s) kept; rescanning",
                                    kFiles)),
            1u)
      << shown;
  for (const auto& line : lines) EXPECT_EQ(line.find("src/out/"), std::string::npos) << line;
  EXPECT_EQ(commit_units(before), 1);
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

// A commit that meets the index locked by another process waits for it, as a file
// change does: no error, and recorded once the lock is free.
TEST_F(WatchDaemon, ACommitThatMeetsALockedIndexWaitsForIt) {
  auto daemon = start();
  auto lock = store::Connection::open(root / ".tavrin/index.sqlite");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE"));
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "made while locked"});
  const std::string made = head();
  ASSERT_TRUE(daemon->wait_for_out("Index locked by another process; 1 commit(s) wait", 60s))
      << daemon->out() << daemon->err();
  std::this_thread::sleep_for(2s);  // met again meanwhile
  ASSERT_TRUE(lock->exec("ROLLBACK"));
  ASSERT_TRUE(wait_until([&] { return commit_units(made) == 1; }, 30s)) << daemon->out();
  ASSERT_TRUE(later_change_seen()) << daemon->out();
  EXPECT_EQ(commit_units(made), 1);
  for (const char* never : {"ERROR", "Git index error", "cannot be written"})
    EXPECT_EQ(daemon->out().find(never), std::string::npos) << never << "\n" << daemon->out();
}

// Files the start-up catch-up found that cannot be written yet (every insert of the
// index refused) are not settled: the Ready line says how many wait, and they are
// indexed once writes work.
TEST_F(WatchDaemon, TheReadyLineSaysHowManyCaughtUpChangesWait) {
  write_text(root / "src/base.rs", "fn base() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  for (int i = 0; i < 3; ++i)
    write_text(root / fmt::format("src/while_stopped{}.rs", i), fmt::format("fn while_stopped_{}() {{}}\n", i));
  {
    auto conn = store::Connection::open(test::index_of(root));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_units BEFORE INSERT ON memory_units "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  }
  auto daemon = start();
  EXPECT_TRUE(daemon->wait_for_out(std::string(test::kWatchReady) + root.string() + "; 3 change(s) wait for the index"))
      << daemon->out();
  {
    auto conn = store::Connection::open(test::index_of(root));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("DROP TRIGGER refuse_units"));
  }
  EXPECT_TRUE(wait_until([&] {
    return count("SELECT COUNT(*) FROM memory_units WHERE symbol_name LIKE ?1", "while_stopped_%") == 3;
  }, 60s)) << daemon->out();
}

// An index that cannot be reopened (a folder made where the file was) is met again
// at every look of the daemon: told once, not once a second, and the index is made
// again once the path is free.
TEST_F(WatchDaemon, AnIndexThatCannotBeReopenedIsToldOnceNotAtEveryLook) {
  write_text(root / "src/kept.rs", "fn kept_fn() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  auto daemon = start();
  remove_index();
  fs::create_directory(test::index_of(root));
  const std::string cannot = "Cannot reopen the replaced index: ";
  ASSERT_TRUE(daemon->wait_for_out(cannot, 30s)) << daemon->out() << daemon->err();
  std::this_thread::sleep_for(3s);  // three looks or more
  EXPECT_EQ(occurrences(daemon->out(), cannot), 1u) << daemon->out();
  fs::remove(test::index_of(root));
  ASSERT_TRUE(daemon->wait_for_out("The index file was replaced: reopened", 30s)) << daemon->out();
  ASSERT_TRUE(wait_until([&] { return units_named("kept_fn") == 1; }, 30s)) << daemon->out();
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

// A damaged index, before the daemon starts or while it runs: the daemon sets it
// aside once (kept with its damaged bytes, its new name printed), builds the index
// again from the tree as a project's first start does, and goes on with later
// edits. Never retried: one message, and no change given up.
struct DamagedIndexCase {
  const char* name;
  size_t damage;  // in test::index_damages()
  bool before_start;
};

void PrintTo(const DamagedIndexCase& c, std::ostream* os) { *os << c.name; }

class WatchOnADamagedIndex : public WatchDaemon,
                             public ::testing::WithParamInterface<DamagedIndexCase> {
 protected:
  // A file as the server started by the test serves it (get_file_content).
  std::string served(const std::string& rel) {
    const std::string out = server->out(), listening = "listening on 127.0.0.1:";
    const size_t at = out.find(listening);
    if (at == std::string::npos) return "";
    test::LoopbackClient client(static_cast<uint16_t>(std::stoi(out.substr(at + listening.size()))));
    client.send(json_call(++calls, "get_file_content", {{"path", rel}}));
    return client.read_line().value_or("");
  }
  std::unique_ptr<BackgroundProcess> server;
  int calls = 0;
};

TEST_P(WatchOnADamagedIndex, SetsItAsideOnceAndBuildsItAgain) {
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i)
    write_text(root / fmt::format("src/f{}.rs", i), fmt::format("/// Kept {}.\nfn kept_{}() {{}}\n", i, i));
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  const test::IndexDamage& damage = test::index_damages().at(GetParam().damage);
  std::string damaged;
  std::unique_ptr<BackgroundProcess> daemon;
  if (GetParam().before_start) {
    damage.make(root);
    damaged = read_text(test::index_of(root));
    daemon = start();
  } else {
    daemon = start();
    // An agent's server that keeps the index open from before the damage.
    server = sb.start_tavrin({"start-server", "-p", "0"}, test::in_dir(root));
    ASSERT_TRUE(server->wait_for_out("Bound workspace: ")) << server->out() << server->err();
    ASSERT_NE(served("src/f1.rs").find("fn kept_1()"), std::string::npos);
    std::this_thread::sleep_for(200ms);  // every held event delivered: none comes after the damage
    damage.make(root);
    damaged = read_text(test::index_of(root));  // set aside no sooner than a quarter second later
  }
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until(
      [&] {
        return test::set_aside_indexes(root).size() == 1 && units_named("kept_0") == 1 &&
               units_named(fmt::format("kept_{}", kFiles - 1)) == 1;
      },
      30s))
      << daemon->out() << daemon->err();
  const fs::path kept = test::set_aside_indexes(root).front();
  EXPECT_TRUE(read_text(kept) == damaged) << "the kept file holds the damaged bytes";
  EXPECT_TRUE(daemon->wait_for_out(fmt::format("Indexed {} file(s), {} symbol(s): the index held no file yet",
                                               kFiles, kFiles)))
      << daemon->out();
  ASSERT_TRUE(later_change_seen()) << daemon->out() << daemon->err();
  if (server) {
    EXPECT_TRUE(wait_until([&] { return served("src/marker.rs").find("fn marker()") != std::string::npos; }))
        << "the server reads the new index\n" << served("src/marker.rs");
  }

  const std::string log = daemon->out() + daemon->err();
  const std::string said = "kept as " + kept.string();
  const size_t first = log.find(said);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("kept as ", first + said.size()), std::string::npos) << "said more than once\n" << log;
  for (const char* never : {"indexed with a rescan once", "Error processing"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
  EXPECT_EQ(test::set_aside_indexes(root).size(), 1u);
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, WatchOnADamagedIndex,
    ::testing::Values(DamagedIndexCase{"CutTo8192BytesWhileItRuns", 0, false},
                      DamagedIndexCase{"CutTo8192BytesBeforeItStarts", 0, true},
                      DamagedIndexCase{"AMiddlePageGarbledBeforeItStarts", 1, true},
                      DamagedIndexCase{"NotADatabaseWhileItRuns", 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Damage confined to the full-text index while the daemon runs (the b-trees sound):
// the first write that meets it (once a merge reaches the damaged segments) has that
// index rebuilt from the units in place, said once, and the daemon goes on with every
// edit, searchable. No file set aside, no unit lost, no reopen after reopen.
TEST_F(WatchDaemon, RebuildsADamagedFullTextIndexOnceAndGoesOn) {
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i)
    write_text(root / fmt::format("src/f{}.rs", i), fmt::format("/// Kept {}.\nfn kept_{}() {{}}\n", i, i));
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  auto daemon = start();
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "Recorded by the daemon"});
  const std::string sha = head();
  ASSERT_TRUE(wait_until([&] { return commit_units(sha) == 1; })) << daemon->out() << daemon->err();
  std::this_thread::sleep_for(200ms);  // every held event delivered: none comes after the damage
  test::zero_full_text_segments(root);
  if (HasFatalFailure()) return;
  const std::string rebuilt =
      "The full-text index was damaged (database disk image is malformed): it was rebuilt from "
      "the units the index holds";
  // One file edited at a time, each stored before the next, until a write has met
  // the damage.
  int edited = 0;
  while (edited < kFiles - 1 && daemon->out().find(rebuilt) == std::string::npos) {
    write_text(root / fmt::format("src/f{}.rs", edited), fmt::format("fn edited_{}() {{}}\n", edited));
    ASSERT_TRUE(wait_until([&] { return units_named(fmt::format("edited_{}", edited)) == 1; }, 30s))
        << daemon->out() << daemon->err();
    ++edited;
  }
  ASSERT_NE(daemon->out().find(rebuilt), std::string::npos) << daemon->out() << daemon->err();
  ASSERT_TRUE(later_change_seen()) << daemon->out() << daemon->err();
  std::this_thread::sleep_for(3s);  // three looks or more: no reopen comes after

  auto searchable = [&](const std::string& word) {
    return count("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH ?1", word);
  };
  for (int i = 0; i < edited; ++i) {
    EXPECT_GT(searchable(fmt::format("edited_{}", i)), 0) << i;
    EXPECT_EQ(searchable(fmt::format("kept_{}", i)), 0) << "the edited file's old text is gone: " << i;
  }
  EXPECT_GT(searchable(fmt::format("kept_{}", kFiles - 1)), 0);
  EXPECT_GT(searchable("marker"), 0);
  EXPECT_EQ(commit_units(sha), 1);
  EXPECT_EQ(test::full_text_check(root), "ok");
  auto found = sb.tavrin({"search", fmt::format("edited_{}", edited - 1)}, test::in_dir(root));
  EXPECT_NE(found.out.find(fmt::format("f{}.rs", edited - 1)), std::string::npos)
      << found.out << found.err;

  const std::string log = daemon->out() + daemon->err();
  EXPECT_EQ(occurrences(log, rebuilt), 1u) << log;
  EXPECT_EQ(occurrences(log, "The index file was found damaged: reopened"), 1u) << log;
  for (const char* never : {"indexed with a rescan once", "Error processing", "kept as"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
  EXPECT_TRUE(test::set_aside_indexes(root).empty());
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

// Edits made all along while a power-up builds a new index in place of a removed
// one: the daemon makes no index of its own meanwhile (the power-up puts its new
// one in place), and once the power-up has ended every edit is current. The daemon
// is held stopped from the removal until the power-up runs: an index found missing
// with no power-up running is made again at once, as the daemon's start would.
TEST_F(WatchDaemon, EditsMadeWhileAPowerUpBuildsANewIndexAreAllKept) {
  write_indexed_tree(3000);
  auto daemon = start();

  ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
  remove_index();
  auto power_up = sb.start_tavrin({"-v", "power-up", "."}, test::in_dir(root));
  const bool crawling = power_up->wait_for_out("Crawling files", 60s);
  ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
  ASSERT_TRUE(crawling) << power_up->out() << power_up->err();
  const EditsDuring edits = edit_while_running(*power_up, "edit_");
  ASSERT_EQ(edits.status, 0) << power_up->out() << power_up->err();
  EXPECT_EQ((power_up->out() + power_up->err()).find("An index appeared during the build"),
            std::string::npos)
      << power_up->out();
  expect_edits_current(edits, "", *daemon);
  EXPECT_EQ(units_named("base_2999"), 1);
  const std::string log = daemon->out() + daemon->err();
  for (const char* never : {"indexed with a rescan once", "readonly", "Error processing"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
}

// A second power-up of a watched project, with a commit made, a file edited and one
// made while it builds: its new index takes the place of the one the daemon writes,
// keeping what that one alone held, and the daemon follows it. Soon after, the index
// holds every unit it held before (content, path, kind), the commit recorded before
// the run row for row, the loop event, the new commit, the edit and the new file, and
// the daemon neither gave up a change nor failed to write one.
TEST_F(WatchDaemon, ASecondPowerUpKeepsEveryUnitAndCommitWhileTheDaemonWrites) {
  write_indexed_tree(3000);
  // Written before the daemon starts: a write of another hand while it runs is
  // rightly taken as one (the file is reopened), which is not what is tested here.
  {
    auto pool = store::DatabasePool::open(root / ".tavrin/index.sqlite");
    ASSERT_TRUE(pool && pool->execute("INSERT INTO loop_events (id, pattern, count, first_seen, "
                                      "last_seen) VALUES ('loop-1', 'src/x.rs', 9, 't1', 't2')"));
  }
  auto daemon = start();
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "before the run"});
  const std::string before_run = head();
  ASSERT_TRUE(wait_until([&] { return commit_units(before_run) == 1; }, 30s)) << daemon->out();
  constexpr store::Sql kUnits =
      "SELECT unit_type, file_path, symbol_name, symbol_type, language, content, semantic_intent, "
      "sha256 FROM memory_units";
  const std::string edited = (root / "src/big/d0/f0.rs").string();
  // The units the run leaves as they were: not the edited file's, nor any commit.
  auto unchanged = [&] {
    auto out = rows(kUnits);
    std::erase_if(out, [&](const std::string& row) {
      return row.starts_with("'git_commit'") || row.find("'" + edited + "'") != std::string::npos ||
             row.find("fresh_during_run") != std::string::npos;
    });
    return out;
  };
  const auto units = unchanged();
  ASSERT_EQ(units.size(), 5998u);  // 3000 files and their functions, less the edited one's two
  const auto commit_row = rows("SELECT * FROM memory_units WHERE unit_type = 'git_commit'");
  ASSERT_EQ(commit_row.size(), 1u);

  auto power_up = sb.start_tavrin({"-v", "power-up", "."}, test::in_dir(root));
  ASSERT_TRUE(power_up->wait_for_out("Crawling files", 60s)) << power_up->out() << power_up->err();
  test::git(root, {"commit", "-q", "--allow-empty", "-m", "during the run"});
  const std::string during_run = head();
  write_text(edited, "fn edited_during_run() {}\n");
  write_text(root / "src/fresh_during_run.rs", "fn fresh_during_run() {}\n");
  ASSERT_EQ(power_up->wait_exit(120s), 0) << power_up->out() << power_up->err();

  EXPECT_TRUE(wait_until(
      [&] {
        return commit_units(during_run) == 1 && units_named("edited_during_run") == 1 &&
               units_named("base_0") == 0 && units_named("fresh_during_run") == 1;
      },
      30s))
      << daemon->out() << daemon->err();
  EXPECT_EQ(unchanged(), units);
  auto commits_now = rows("SELECT * FROM memory_units WHERE unit_type = 'git_commit'");
  ASSERT_EQ(commits_now.size(), 2u) << daemon->out();
  EXPECT_TRUE(std::find(commits_now.begin(), commits_now.end(), commit_row.front()) != commits_now.end())
      << commit_row.front();
  EXPECT_EQ(rows("SELECT id, count FROM loop_events"), std::vector<std::string>{"'loop-1'|'9'|"});
  // The new index came into the file the daemon holds, as one more commit by the
  // run: no other hand's write, so nothing is reopened. The daemon compares the tree
  // with it once the run is over (its start-up rescan, then this one) and writes on.
  EXPECT_TRUE(wait_until([&] { return test::occurrences(daemon->out(), "Rescanned ") >= 2; }, 30s))
      << daemon->out();
  EXPECT_TRUE(later_change_seen()) << daemon->out();
  const std::string log = daemon->out() + daemon->err();
  for (const char* never : {"indexed with a rescan once", "readonly", "Error processing", "cannot be written",
                            "The index file was replaced", "written in place by another process"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

// A file larger than the address space the daemon may take: streamed for its
// hash, never held whole, and the daemon goes on with the next change.
TEST_F(WatchDaemon, AFileLargerThanTheDaemonsMemoryLimitIsIndexed) {
  constexpr uint64_t kLimit = 1ull << 30;    // the daemon's address space
  constexpr uint64_t kSize = 1200ull << 20;  // the file: larger than that
  configure({});
  auto options = test::in_dir(root);
  options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "NO_COLOR", "CLICOLOR",
                       "CLICOLOR_FORCE"};
  options.env = sb.env();
  BackgroundProcess daemon({"prlimit", fmt::format("--as={}", kLimit), test::tavrin_binary().string(),
                            "-v", "watch"},
                           options);
  ASSERT_TRUE(daemon.wait_for_out("Brain synced -- TAVRIN_CONTEXT.md")) << daemon.out() << daemon.err();

  // Sparse: a line of code, then zeros that take no disk. Made aside and moved in whole.
  const fs::path aside = sb.root() / "huge.js";
  write_text(aside, "function huge_head() {}\n");
  fs::resize_file(aside, kSize);
  Sha256 digest;
  ASSERT_TRUE(read_file_chunks(aside, [&](std::string_view piece) { digest.update(piece); }));
  const std::string hash = digest.hex_digest();
  const fs::path big = root / "src/huge.js";
  fs::rename(aside, big);

  auto stored_hash = [&]() -> std::string {
    auto pool = store::DatabasePool::open(root / ".tavrin/index.sqlite",
                                          {.mode = store::OpenMode::ReadOnly});
    if (!pool) return "";
    auto row = pool->query_optional(
        "SELECT sha256 FROM memory_units WHERE file_path = ?1 AND unit_type = 'file'", big.string());
    return row && *row ? (*row)->text(0) : "";
  };
  ASSERT_TRUE(wait_until([&] { return stored_hash() == hash; }, 180s))
      << daemon.out() << daemon.err() << "\nstatus: " << daemon.wait_exit(0ms).value_or(-1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_units WHERE file_path = ?1", big.string()), 1)
      << "a file over the symbol size limit yields no symbols";
  fs::remove(big);

  write_text(root / "src/after.rs", "fn after_huge() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("after_huge") == 1; }, 30s))
      << daemon.out() << daemon.err();
  EXPECT_EQ(daemon.wait_exit(0ms), std::nullopt);
}

TEST_F(WatchDaemon, SettlesWithoutOutsideChanges) {
  auto daemon = start();
  struct Stamp {
    ino_t inode;
    int64_t mtime_ns;
    off_t size;
    bool operator==(const Stamp&) const = default;
  };
  auto stamp = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return Stamp{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_size};
  };
  const std::vector<fs::path> watched_files = {
      root / ".tavrin/tavrin_manifest.json", root / "CLAUDE.md", root / "TAVRIN_CONTEXT.md",
      root / ".cursorrules", sb.root() / "ki/tavrin/metadata.json"};
  std::vector<Stamp> before;
  for (const auto& p : watched_files) before.push_back(stamp(p));
  const std::string out_before = daemon->out();

  std::this_thread::sleep_for(5s);

  for (size_t i = 0; i < watched_files.size(); ++i)
    EXPECT_EQ(stamp(watched_files[i]), before[i]) << watched_files[i] << " was written again";
  EXPECT_EQ(ledger_size(), 0u);
  EXPECT_EQ(daemon->out(), out_before);
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

TEST_F(WatchDaemon, LoopGuardFiresPrintsItsAlertAndPauses) {
  Settings s;
  s.debounce_ms = 20;
  s.threshold = 3;
  auto daemon = start(s);
  const fs::path file = root / "src/loop.rs";
  write_text(file, "fn one() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("one") == 1; })) << daemon->out();
  write_text(file, "fn two() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("two") == 1; })) << daemon->out();
  write_text(file, "fn three() {}\n");

  ASSERT_TRUE(daemon->wait_for_out("Loop detected on path: " + file.string() + ". Pausing watcher for 5s."))
      << daemon->out();
  const std::string out = daemon->out();
  EXPECT_NE(out.find("LOOP GUARDIAN ALERT"), std::string::npos);
  EXPECT_NE(out.find("  Pattern detected 3 times in 60s window:\n  Key: " + file.string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Action: HALTING WATCHER — Pausing for 5 seconds …\n"), std::string::npos);
  EXPECT_NE(out.find("Loop guardian fired: key='" + file.string() + "' count=3 (threshold=3)"),
            std::string::npos);
  EXPECT_TRUE(daemon->wait_for_err("[tavrin-notify] Notification failed: ")) << daemon->err();
  // The event that fired the alert is dropped, not indexed.
  EXPECT_EQ(units_named("two"), 1);
  EXPECT_EQ(units_named("three"), 0);
  // After the pause the file is compared with the index once more: its last
  // state is not lost, though no further change of it came.
  ASSERT_TRUE(wait_until([&] { return units_named("three") == 1; }, 30s)) << daemon->out();
  EXPECT_EQ(units_named("two"), 0);

  // A commit whose event fires the alert is recorded after the pause all the
  // same. Commits put in place by the ref alone (no message file) make one
  // event each, all of one path.
  std::string branch = test::git(root, {"symbolic-ref", "HEAD"});
  branch.erase(branch.find_last_not_of('\n') + 1);
  write_text(root / "README.md", "loop\n");
  test::git(root, {"add", "README.md"});
  const std::string tree = test::git(root, {"write-tree"}).substr(0, 40);
  std::string parent;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args{"commit-tree", tree, "-m", fmt::format("loop {}", i)};
    if (!parent.empty()) args.insert(args.end(), {"-p", parent});
    parent = test::git(root, args).substr(0, 40);
    test::git(root, {"update-ref", branch, parent});
    if (i < 2) {
      ASSERT_TRUE(wait_until([&] { return commit_units(parent) == 1; })) << daemon->out();
    }
  }
  ASSERT_TRUE(daemon->wait_for_out("Loop detected on path: " + (root / ".git" / branch).string()))
      << daemon->out();
  EXPECT_TRUE(wait_until([&] { return commit_units(parent) == 1; }, 30s)) << daemon->out();
}

TEST_F(WatchDaemon, ARestartAfterAKillCatchesUpWithWhatWasMissed) {
  auto daemon = start();
  write_text(root / "src/kept.rs", "fn first() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("first") == 1; })) << daemon->out();
  daemon->stop(SIGKILL);

  // Changed and made while no daemon watches.
  write_text(root / "src/kept.rs", "fn second() {}\n");
  write_text(root / "src/fresh.rs", "fn fresh() {}\n");
  auto restarted = start();
  ASSERT_TRUE(wait_until([&] { return units_named("second") == 1 && units_named("fresh") == 1; }))
      << restarted->out() << restarted->err();
  EXPECT_EQ(units_named("first"), 0);
}

TEST_F(WatchDaemon, ASecondWatcherReportsTheRunningOne) {
  Settings s;
  s.auto_backup = true;
  auto daemon = start(s);
  EXPECT_NE(daemon->out().find("Backup → "), std::string::npos);
  EXPECT_NE(daemon->out().find("cfg Debounce: 50ms  |  Loop guard: 50× in 60s"), std::string::npos);
  EXPECT_NE(daemon->out().find("▶ Watching " + root.string() + " ..."), std::string::npos);
  const std::string pid = std::to_string(daemon->pid());
  EXPECT_EQ(read_text(root / ".tavrin/watcher.lock"), pid);

  auto second = sb.tavrin({"start"}, test::in_dir(root / ".tavrin"));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: Watcher daemon is already running under PID: " + pid + "\n");
  EXPECT_EQ(second.out.find("Backup → "), std::string::npos);
  EXPECT_EQ(read_text(root / ".tavrin/watcher.lock"), pid);
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt);
}

TEST_F(WatchDaemon, AStaleLockIsTakenOver) {
  write_text(root / ".tavrin/watcher.lock", "4294967295\n");
  auto daemon = start();
  EXPECT_NE(daemon->out().find("Stale watcher lock found for dead PID 4294967295. Evicting lock."),
            std::string::npos)
      << daemon->out();
  EXPECT_EQ(read_text(root / ".tavrin/watcher.lock"), std::to_string(daemon->pid()));
}

TEST_F(WatchDaemon, AMissingManifestEndsTheStartAndLeavesAStaleLock) {
  fs::remove(root / ".tavrin/tavrin_manifest.json");
  auto r = sb.tavrin({"watch"}, test::in_dir(root));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Cannot start watcher: manifest not found\n\nCaused by:\n    0: Failed "
                        "to read manifest at: ", 0),
            0u)
      << r.err;
  auto pid = read_text(root / ".tavrin/watcher.lock");
  EXPECT_FALSE(pid.empty());

  auto again = sb.tavrin({"watch"}, test::in_dir(root));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("Stale watcher lock found for dead PID " + pid + ". Evicting lock."),
            std::string::npos)
      << again.out;
}

// The manifest removed while the .tavrin folder and the index stand: the daemon
// goes on (a change is still indexed), says so once however long it lasts, and once
// more when the manifest is back.
TEST_F(WatchDaemon, AMissingManifestAloneNeverStopsItAndIsToldOnce) {
  auto daemon = start();
  const fs::path manifest = root / ".tavrin/tavrin_manifest.json";
  const std::string saved = read_text(manifest);
  fs::remove(manifest);
  const std::string missing =
      "The project's manifest " + manifest.string() + " is missing: watching goes on without it";
  ASSERT_TRUE(daemon->wait_for_out(missing)) << daemon->out() << daemon->err();
  write_text(root / "src/meanwhile.rs", "fn made_without_manifest() {}\n");
  ASSERT_TRUE(wait_until([&] { return units_named("made_without_manifest") == 1; })) << daemon->out();
  std::this_thread::sleep_for(3s);  // several looks at the ground
  EXPECT_EQ(occurrences(daemon->out(), missing), 1u) << daemon->out();
  write_text(manifest, saved);
  EXPECT_TRUE(daemon->wait_for_out("The project's manifest " + manifest.string() + " is back")) << daemon->out();
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt) << daemon->err();
}

// `chmod 000 .tavrin` is no removal. The daemon runs as a user the permission bits
// bind (root passes them): it names the folder it may not read or write, once, and
// waits; once access is back it goes on, and the change made meanwhile is indexed.
TEST_F(WatchDaemon, AFolderItMayNotUseIsNamedAsSuchAndWaitedFor) {
  if (::geteuid() != 0 || test::run_process({"setpriv", "--version"}).status != 0)
    GTEST_SKIP() << "needs root and setpriv to run the daemon as another user";
  constexpr uid_t kNobody = 65534;
  configure({});
  // The sandbox (home, configuration, project) belongs to the user the daemon runs as.
  ASSERT_EQ(::chown(sb.root().c_str(), kNobody, kNobody), 0);
  for (const auto& entry : fs::recursive_directory_iterator(sb.root()))
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  auto options = test::in_dir(root);
  for (const auto& [k, v] : sb.env()) options.env.try_emplace(k, v);
  options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"};
  BackgroundProcess daemon({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                            test::tavrin_binary().string(), "-v", "watch"},
                           options);
  ASSERT_TRUE(daemon.wait_for_out(test::kWatchReady, 60s)) << daemon.out() << daemon.err();

  const fs::path data = root / ".tavrin";
  fs::permissions(data, fs::perms::none);
  const std::string denied = "The project's data folder " + data.string() +
                             " cannot be read or written (Permission denied): watching waits until it can";
  const bool told = daemon.wait_for_out(denied);
  write_text(root / "src/meanwhile.rs", "fn made_while_denied() {}\n");
  std::this_thread::sleep_for(3s);  // several looks at the ground
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(told) << daemon.out() << daemon.err();
  EXPECT_EQ(occurrences(daemon.out(), denied), 1u) << daemon.out();
  ASSERT_TRUE(daemon.wait_for_out("The project's folders can be read and written again: watching goes on"))
      << daemon.out() << daemon.err();
  EXPECT_TRUE(wait_until([&] { return units_named("made_while_denied") == 1; }, 30s)) << daemon.out();
  EXPECT_EQ(daemon.wait_exit(0ms), std::nullopt) << daemon.err();
  const std::string log = daemon.out() + daemon.err();
  for (const char* never : {"was removed", "tavrin init", "indexed with a rescan once"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
}

// The daemon's ground taken from under it: its .tavrin folder (index, manifest,
// lock) or the project folder itself. It stops with a message that says what
// went and ends with status 1: it never works on a change after that (no
// failure, nothing given up) and makes nothing again at the old paths.
struct GroundGoneCase {
  const char* name;
  // Takes the ground away; gives the folder the tree is in now, where a change is
  // made next (empty: none).
  std::function<fs::path(const fs::path& root)> act;
  // In the error report, each with ROOT for the root's path.
  std::vector<std::string> expected;
  // Below the old root: not there after the stop (empty: the root itself).
  std::string absent;
};
void PrintTo(const GroundGoneCase& c, std::ostream* os) { *os << c.name; }

class WatchGroundGone : public WatchDaemon, public ::testing::WithParamInterface<GroundGoneCase> {};

TEST_P(WatchGroundGone, StopsTheDaemonWithAMessage) {
  const auto& c = GetParam();
  auto daemon = start();
  const fs::path tree = c.act(root);
  if (!tree.empty()) write_text(tree / "src/after.rs", "fn after_the_ground_went() {}\n");

  const auto status = daemon->wait_exit(30s);
  const std::string log = daemon->out() + daemon->err();
  ASSERT_EQ(status, 1) << log;
  for (std::string expected : c.expected) {
    for (size_t at; (at = expected.find("ROOT")) != std::string::npos;) expected.replace(at, 4, root.string());
    EXPECT_NE(daemon->err().find(expected), std::string::npos) << expected << "\n" << daemon->err();
  }
  for (const char* never : {"indexed with a rescan once", "Error processing", "Cannot reopen", "after.rs"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << "\n" << log;
  EXPECT_FALSE(fs::exists(c.absent.empty() ? root : root / c.absent)) << "made again";
}

const std::vector<std::string> kDataFolderGone = {
    "Error: Watcher stopped: the project's data folder ROOT/.tavrin was removed or replaced",
    "To make ROOT a project again, run there:\n  tavrin init\n"};

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchGroundGone,
    ::testing::Values(
        GroundGoneCase{"DataFolderRemoved",
                       [](const fs::path& r) {
                         fs::remove_all(r / ".tavrin");
                         return r;
                       },
                       kDataFolderGone, ".tavrin"},
        GroundGoneCase{"DataFolderMovedAside",
                       [](const fs::path& r) {
                         fs::rename(r / ".tavrin", r / "old-data");
                         return r;
                       },
                       kDataFolderGone, ".tavrin"},
        GroundGoneCase{"RootRenamed",
                       [](const fs::path& r) {
                         fs::path moved = r.string() + "-moved";
                         fs::rename(r, moved);
                         return moved;
                       },
                       {"Error: Watcher stopped: the project folder ROOT was moved or removed",
                        "To watch it where it is now, run there:\n  tavrin watch\n"},
                       ""},
        // Whichever the daemon sees go first, the data folder or the root, the
        // message names it.
        GroundGoneCase{"RootRemoved",
                       [](const fs::path& r) {
                         fs::remove_all(r);
                         return fs::path();
                       },
                       {"Error: Watcher stopped: the project", "ROOT"},
                       ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchDaemon, PathOption) {
  auto nowhere = sb.tavrin({"watch", "-p", "elsewhere"}, test::in_dir(sb.root()));
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "Error: No .tavrin/ folder found upward from elsewhere\n");

  auto none = sb.tavrin({"watch"}, test::in_dir(sb.make_dir("no-project")));
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("No Tavrin project detected"), std::string::npos);

  // A relative path inside the project finds its root.
  fs::create_directories(root / "src/deep");
  configure({});
  auto daemon = sb.start_tavrin({"watch", "-p", "proj/src/deep"}, test::in_dir(sb.root()));
  ASSERT_TRUE(daemon->wait_for_out("Watching for changes.")) << daemon->out() << daemon->err();
  EXPECT_NE(daemon->out().find("▶ Watching " + root.string() + " ..."), std::string::npos);
  EXPECT_EQ(read_text(root / ".tavrin/watcher.lock"), std::to_string(daemon->pid()));
}

}  // namespace
}  // namespace tavrin
