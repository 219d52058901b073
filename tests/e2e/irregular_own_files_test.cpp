// A FIFO at one of the paths Tavrin or the libraries it uses open on their own (the
// index, its journal, the bulk-index lock, git's HEAD log) is refused, named, and
// never waited on: `init`, `power-up` and `watch` end within their bound or go on.
// Whatever stands in place of an own file, the error names its path and what is
// wrong there.
// A command that needs the file ends with an error that names it; a running
// `watch` says so once and goes on with what it can. Every wait is bounded, so a
// reader that blocks again fails the test instead of hanging it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "index_faults.h"
#include "store/database.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

struct OwnFileCase {
  const char* name;
  const char* path;  // below the project root
  // A command cannot go on without the file: it ends with status 1 and names it
  // (the watch daemon too, at start). Otherwise the file is done without.
  bool needed;
};
void PrintTo(const OwnFileCase& c, std::ostream* os) { *os << c.name; }

const OwnFileCase kOwnFiles[] = {
    {"TheIndex", ".tavrin/index.sqlite", true},
    {"ItsJournal", ".tavrin/index.sqlite-journal", true},
    {"TheBulkIndexLock", ".tavrin/bulk_index.lock", false},
    {"GitsHeadLog", ".git/logs/HEAD", false},
};

void make_fifo(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// How many lines above the debug level (what `-v` adds) say `text`.
size_t told(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    if (line.find(text) != std::string_view::npos && line.find("DEBUG") == std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

bool stays_a_fifo(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

class IrregularOwnFiles : public ::testing::TestWithParam<OwnFileCase> {
 protected:
  void SetUp() override {
    root = sb.make_dir("proj");
    git_init(root);
    write_text(root / "src/lib.rs", "fn present() {}\n");
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "first"});  // HEAD's log exists from here on
    ASSERT_EQ(run({"power-up", "."}).status, 0);
    const fs::path manifest = root / ".tavrin/tavrin_manifest.json";
    auto m = nlohmann::ordered_json::parse(read_text(manifest));
    m["config"]["watcher_debounce_ms"] = 50;
    m["config"]["auto_backup"] = false;
    write_text(manifest, m.dump(2));
  }

  fs::path fifo() const { return root / GetParam().path; }
  // What a log line of the refusal says.
  std::string refused() const { return "Cannot open " + fifo().string() + ": not a regular file (a FIFO)"; }
  // Whether a command's error report names it: "Error: ..." and its causes, a line each.
  bool reports_refusal(const std::string& err) const {
    return err.find("Error: ") != std::string::npos &&
           err.find("Cannot open " + fifo().string() + "\n") != std::string::npos &&
           err.find("not a regular file (a FIFO)") != std::string::npos;
  }

  ProcessResult run(const std::vector<std::string>& args) const {
    auto options = in_dir(root);
    options.timeout = 60s;
    return sb.tavrin(args, options);
  }

  std::unique_ptr<BackgroundProcess> start_watch() const {
    auto options = in_dir(root);
    options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    return sb.start_tavrin({"-v", "watch"}, options);
  }

  int64_t units_named(const std::string& symbol) const {
    auto pool = store::DatabasePool::open(index_of(root), {.mode = store::OpenMode::ReadOnly});
    if (!pool) return -1;
    auto row = pool->query_one("SELECT COUNT(*) FROM memory_units WHERE symbol_name = ?1", symbol);
    return row ? row->int64(0) : -1;
  }
  int64_t commits_recorded(const std::string& sha) const {
    auto pool = store::DatabasePool::open(index_of(root), {.mode = store::OpenMode::ReadOnly});
    if (!pool) return -1;
    auto row = pool->query_one(
        "SELECT COUNT(*) FROM memory_units WHERE unit_type = 'git_commit' AND sha256 = ?1", sha);
    return row ? row->int64(0) : -1;
  }

  // A commit made without git's porcelain, which would wait on the FIFO itself
  // (it appends to HEAD's log): a commit object, and the branch moved to it.
  std::string commit_beside_the_fifo(const std::string& message) const {
    const std::string tree = git(root, {"write-tree"}).substr(0, 40);
    const std::string sha =
        git(root, {"commit-tree", tree, "-p", "HEAD", "-m", message}).substr(0, 40);
    const std::string branch = git(root, {"symbolic-ref", "HEAD"});
    write_text(root / ".git" / branch.substr(0, branch.find('\n')), sha + "\n");
    return sha;
  }

  Sandbox sb;
  fs::path root;
};

TEST_P(IrregularOwnFiles, InitAndPowerUpEndAndNameIt) {
  make_fifo(fifo());
  if (HasFatalFailure()) return;
  for (const char* command : {"init", "power-up"}) {
    auto r = command == std::string("init") ? run({"init"}) : run({"power-up", "."});
    ASSERT_FALSE(r.timed_out) << command << " waited on the FIFO\n" << r.out << r.err;
    if (GetParam().needed) {
      EXPECT_EQ(r.status, 1) << command << "\n" << r.out << r.err;
      EXPECT_TRUE(reports_refusal(r.err)) << command << "\n" << r.out << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    }
  }
  EXPECT_TRUE(stays_a_fifo(fifo())) << "the FIFO is left as it was";
  if (!GetParam().needed) {
    EXPECT_EQ(units_named("present"), 1);
  }
}

TEST_P(IrregularOwnFiles, WatchAtStartEndsNamingItOrGoesOn) {
  make_fifo(fifo());
  if (HasFatalFailure()) return;
  auto daemon = start_watch();
  if (GetParam().needed) {
    EXPECT_EQ(daemon->wait_exit(60s), std::optional<int>(1)) << daemon->out() << daemon->err();
    EXPECT_TRUE(reports_refusal(daemon->err())) << daemon->out() << daemon->err();
    EXPECT_TRUE(stays_a_fifo(fifo()));
    return;
  }
  ASSERT_TRUE(daemon->wait_for_out(kWatchReady, 60s)) << daemon->out() << daemon->err();
  write_text(root / "src/later.rs", "fn later_fn() {}\n");
  EXPECT_TRUE(wait_until([&] { return units_named("later_fn") == 1; }, 30s)) << daemon->out() << daemon->err();
  if (std::string(GetParam().path) == ".git/logs/HEAD") {
    // HEAD alone still shows the commit.
    const std::string sha = commit_beside_the_fifo("made beside the FIFO");
    EXPECT_TRUE(wait_until([&] { return commits_recorded(sha) == 1; }, 30s)) << daemon->out() << daemon->err();
  }
  EXPECT_EQ(told(daemon->out() + daemon->err(), refused()), 1u) << daemon->out() << daemon->err();
  EXPECT_TRUE(stays_a_fifo(fifo()));
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt) << daemon->err();
}

TEST_P(IrregularOwnFiles, WatchRunningOverItSaysSoOnceAndGoesOn) {
  auto daemon = start_watch();
  ASSERT_TRUE(daemon->wait_for_out(kWatchReady, 60s)) << daemon->out() << daemon->err();
  make_fifo(fifo());
  if (HasFatalFailure()) return;
  write_text(root / "src/during.rs", "fn during_fn() {}\n");
  std::string sha;
  if (std::string(GetParam().path) == ".git/logs/HEAD") sha = commit_beside_the_fifo("made beside the FIFO");
  ASSERT_TRUE(wait_until([&] { return told(daemon->out() + daemon->err(), refused()) > 0; }, 30s))
      << daemon->out() << daemon->err();
  write_text(root / "src/after.rs", "fn after_fn() {}\n");
  std::this_thread::sleep_for(3s);  // several looks at the index, another change
  EXPECT_EQ(told(daemon->out() + daemon->err(), refused()), 1u) << daemon->out() << daemon->err();
  EXPECT_TRUE(stays_a_fifo(fifo()));
  // The index goes on without the FIFO once it is gone; the others never needed it.
  if (GetParam().needed) fs::remove(fifo());
  for (const char* symbol : {"during_fn", "after_fn"})
    EXPECT_TRUE(wait_until([&] { return units_named(symbol) == 1; }, 30s))
        << symbol << "\n" << daemon->out() << daemon->err();
  if (!sha.empty()) {
    EXPECT_TRUE(wait_until([&] { return commits_recorded(sha) == 1; }, 30s)) << daemon->out() << daemon->err();
  }
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Paths, IrregularOwnFiles, ::testing::ValuesIn(kOwnFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// What stands in place of one of the project's own files is named in the error,
// with the path and what is wrong there, never a bare refusal or a report that
// passes it over (no manifest, no units).
TEST(IrregularOwnFilesNamed, TheErrorNamesThePathAndWhatIsWrong) {
  struct Case {
    const char* name;
    const char* path;  // below the project root
    std::function<void(const fs::path&)> make;
    std::vector<std::string> args;
    std::string verb;   // of the error's line that names the path
    std::string wrong;  // its cause
    std::string never;  // the report that would pass it over
  };
  const Case cases[] = {
      {"a FIFO at the session context", ".tavrin/session_context.md",
       [](const fs::path& p) { make_fifo(p); }, {"restore"}, "Cannot write", "not a regular file (a FIFO)",
       ""},
      {"a folder at the session context", ".tavrin/session_context.md",
       [](const fs::path& p) { fs::create_directory(p); }, {"restore"}, "Cannot write",
       "Is a directory (os error 21)", ""},
      {"an index that is a loop of links", ".tavrin/index.sqlite",
       [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, {"status"}, "Cannot open local DB:",
       "Too many levels of symbolic links (os error 40)", "Memory Units:"},
      {"a FIFO at the manifest lock", ".tavrin/tavrin_manifest.lock",
       [](const fs::path& p) { make_fifo(p); }, {"watch"}, "Cannot open", "not a regular file (a FIFO)",
       "manifest not found"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const fs::path root = sb.make_dir("proj");
    write_text(root / "src/lib.rs", "fn present() {}\n");
    auto options = in_dir(root);
    options.timeout = 60s;
    ASSERT_EQ(sb.tavrin({"power-up", "."}, options).status, 0) << c.name;
    const fs::path at = root / c.path;
    fs::remove(at);
    c.make(at);
    if (::testing::Test::HasFatalFailure()) return;
    auto r = sb.tavrin(c.args, options);
    ASSERT_FALSE(r.timed_out) << c.name << " waited on it";
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.verb + " " + at.string() + "\n"), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.wrong + "\n"), std::string::npos) << c.name << "\n" << r.err;
    if (!c.never.empty()) {
      EXPECT_EQ((r.out + r.err).find(c.never), std::string::npos) << c.name << "\n" << r.out << r.err;
    }
  }
}

}  // namespace
}  // namespace tavrin::test
