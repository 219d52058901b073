// The index under `watch` follows the selection, end to end: an ignore file that
// changes, an event on a path the index holds, symbolic links and their targets;
// and, whatever happens in the tree, the daemon's index ends as a fresh
// `power-up` of the same tree would build it.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <nlohmann/json.hpp>

#include "store/database.h"
#include "index_faults.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::read_text;
using test::Sandbox;
using test::wait_until;
using test::write_text;

// File units of an index: path relative to the project root -> stored SHA-256.
using FileUnits = std::map<std::string, std::string>;

FileUnits file_units(const fs::path& root) {
  FileUnits out;
  auto pool = store::DatabasePool::open(root / ".tavrin/index.sqlite", {.mode = store::OpenMode::ReadOnly});
  if (!pool) return {{"<no index>", pool.error().full()}};
  auto rows = pool->query("SELECT file_path, sha256 FROM memory_units WHERE unit_type = 'file'");
  if (!rows) return {{"<unreadable index>", rows.error().full()}};
  for (const auto& row : *rows) out[fs::path(row.text(0)).lexically_relative(root).generic_string()] = row.text(1);
  return out;
}

// What differs between two indexes, one line per path.
std::string difference(const FileUnits& daemon, const FileUnits& fresh) {
  std::string out;
  for (const auto& [path, hash] : fresh) {
    auto it = daemon.find(path);
    if (it == daemon.end()) out += "  missing from the daemon's index: " + path + "\n";
    else if (it->second != hash) out += "  another hash in the daemon's index: " + path + "\n";
  }
  for (const auto& [path, hash] : daemon)
    if (!fresh.count(path)) out += "  only in the daemon's index: " + path + "\n";
  return out;
}

// The tree below `from` as it stands, without the project's own data: files,
// folders and links (the links are relative, so they lead inside the copy).
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(from);
    if (rel == ".tavrin") {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code ec;
    if (it->is_symlink()) fs::copy_symlink(it->path(), to / rel, ec);
    else if (it->is_directory()) fs::create_directories(to / rel, ec);
    else fs::copy_file(it->path(), to / rel, ec);  // an agent file being replaced may be gone
  }
}

class WatchSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    root = sb.make_dir("proj");
    test::git_init(root);
    auto r = sb.tavrin({"init"}, test::in_dir(root));
    ASSERT_EQ(r.status, 0) << r.err;
    fs::path manifest = root / ".tavrin/tavrin_manifest.json";
    auto m = nlohmann::ordered_json::parse(read_text(manifest));
    m["config"]["watcher_debounce_ms"] = 50;
    m["config"]["loop_guard_threshold"] = 1'000'000;  // edits made in a loop are no agent's loop
    m["config"]["auto_backup"] = false;
    write_text(manifest, m.dump(2));
  }

  void power_up(const fs::path& where) const {
    auto r = sb.tavrin({"power-up", "."}, test::in_dir(where));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The daemon, once its start-up is done.
  void start() {
    auto options = test::in_dir(root);
    options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    daemon = sb.start_tavrin({"-v", "watch"}, options);
    ASSERT_TRUE(daemon->wait_for_out(test::kWatchReady, 60s)) << daemon->out() << daemon->err();
  }

  int64_t count(store::Sql sql, const std::string& param) const {
    auto pool = store::DatabasePool::open(root / ".tavrin/index.sqlite", {.mode = store::OpenMode::ReadOnly});
    if (!pool) return -1;
    auto row = pool->query_one(sql, param);
    return row ? row->int64(0) : -1;
  }
  int64_t all_units() const { return count("SELECT COUNT(*) FROM memory_units WHERE unit_type != ?1", ""); }
  int64_t units_of(const fs::path& file) const {
    return count("SELECT COUNT(*) FROM memory_units WHERE file_path = ?1", file.string());
  }
  int64_t units_named(const std::string& symbol) const {
    return count("SELECT COUNT(*) FROM memory_units WHERE symbol_name = ?1", symbol);
  }
  // What `tavrin search` and an agent's get_file_content show of a word and a file.
  bool searchable(const std::string& word) const {
    auto r = sb.tavrin({"search", word}, test::in_dir(root));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.find("No results for: ") == std::string::npos;
  }
  bool served(const std::string& rel) const {
    const std::string call = nlohmann::json{{"jsonrpc", "2.0"},
                                            {"id", 1},
                                            {"method", "tools/call"},
                                            {"params", {{"name", "get_file_content"}, {"arguments", {{"path", rel}}}}}}
                                 .dump() +
                             "\n";
    auto options = test::in_dir(root);
    options.stdin_text = call;
    auto r = sb.tavrin({"start-mcp"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.find("not found in workspace index") == std::string::npos;
  }
  std::string status_units() const {
    auto r = sb.tavrin({"status"}, test::in_dir(root));
    const std::string label = "Memory Units:";
    const size_t at = r.out.find(label);
    if (at == std::string::npos) return r.out;
    const size_t from = r.out.find_first_not_of(' ', at + label.size());
    return r.out.substr(from, r.out.find('\n', from) - from);
  }

  Sandbox sb;
  fs::path root;
  std::unique_ptr<BackgroundProcess> daemon;
};

// ---------------------------------------------------------------------------
// An ignore file that changes

struct IgnoreFileCase {
  const char* name;
  const char* file;  // the ignore file, relative to the root
  const char* base;  // the folder its patterns are relative to
};

void PrintTo(const IgnoreFileCase& c, std::ostream* os) { *os << c.file; }

class IgnoreFileChange : public WatchSelection, public ::testing::WithParamInterface<IgnoreFileCase> {};

// gen/ becomes ignored and other/ no longer is: an edited, a deleted and an
// untouched file of gen/ all leave the index, search and what an agent is
// served; the files of other/, older than the daemon, enter. Then the other way
// round.
TEST_P(IgnoreFileChange, BringsTheIndexToTheNewSelection) {
  const auto& c = GetParam();
  const fs::path ignore_file = root / c.file;
  const fs::path base = root / c.base;
  const std::string rel_base = c.base[0] ? std::string(c.base) + "/" : "";
  write_text(base / "gen/g1.py", "def gen_one(): pass\n");
  write_text(base / "gen/g2.py", "def gen_two(): pass\n");
  write_text(base / "gen/g3.py", "def gen_three(): pass\n");
  write_text(base / "other/o1.py", "def other_one(): pass\n");
  write_text(root / "src/keep.py", "def keep_fn(): pass\n");
  write_text(ignore_file, "other/\n");
  power_up(root);
  ASSERT_EQ(units_named("gen_three"), 1);
  ASSERT_EQ(units_named("other_one"), 0);
  start();
  const int64_t units_before = all_units();

  write_text(ignore_file, "gen/\n");
  write_text(base / "gen/g1.py", "def gen_one_edited(): pass\n");
  fs::remove(base / "gen/g2.py");
  ASSERT_TRUE(wait_until(
      [&] {
        return units_of(base / "gen/g1.py") == 0 && units_of(base / "gen/g2.py") == 0 &&
               units_of(base / "gen/g3.py") == 0 && units_named("other_one") == 1;
      },
      30s))
      << daemon->out() << daemon->err();
  EXPECT_EQ(units_named("gen_one_edited"), 0);
  EXPECT_EQ(units_named("keep_fn"), 1);
  for (const char* word : {"gen_one", "gen_one_edited", "gen_two", "gen_three"}) EXPECT_FALSE(searchable(word)) << word;
  EXPECT_TRUE(searchable("other_one"));
  for (const char* file : {"gen/g1.py", "gen/g2.py", "gen/g3.py"}) EXPECT_FALSE(served(rel_base + file)) << file;
  EXPECT_TRUE(served(rel_base + "other/o1.py"));
  // gen/ took six units along (three files of one symbol each), other/ brought two.
  EXPECT_EQ(all_units(), units_before - 6 + 2);
  EXPECT_EQ(status_units(), std::to_string(all_units()));

  // The line removed: gen/ as it is now enters again, other/ stays.
  write_text(ignore_file, "\n");
  ASSERT_TRUE(wait_until([&] { return units_named("gen_one_edited") == 1 && units_named("gen_three") == 1; }, 30s))
      << daemon->out() << daemon->err();
  EXPECT_EQ(units_of(base / "gen/g2.py"), 0);
  EXPECT_EQ(units_named("other_one"), 1);
  EXPECT_TRUE(served(rel_base + "gen/g3.py"));

  // The ignore file removed altogether, after gen/ was ignored again.
  write_text(ignore_file, "gen/\n");
  ASSERT_TRUE(wait_until([&] { return units_named("gen_three") == 0; }, 30s)) << daemon->out();
  fs::remove(ignore_file);
  ASSERT_TRUE(wait_until([&] { return units_named("gen_three") == 1; }, 30s)) << daemon->out();
}

INSTANTIATE_TEST_SUITE_P(
    Files, IgnoreFileChange,
    ::testing::Values(IgnoreFileCase{"RootGitignore", ".gitignore", ""},
                      IgnoreFileCase{"DeeperGitignore", "pkg/.gitignore", "pkg"},
                      IgnoreFileCase{"RootDotIgnore", ".ignore", ""},
                      IgnoreFileCase{"DeeperDotIgnore", "pkg/deep/.ignore", "pkg/deep"},
                      IgnoreFileCase{"RepositoryExclude", ".git/info/exclude", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Symbolic links

// A link made under watch is indexed as power-up indexes it, then follows its
// target: an edit, a removal, a new file in its place; also a target in an
// ignored folder, a link that arrives inside a folder moved in, and a hard link.
TEST_F(WatchSelection, ALinkFollowsItsTarget) {
  write_text(root / ".gitignore", "hidden/\n");
  write_text(root / "hidden/secretly.py", "def hidden_v1(): pass\n");
  start();
  const fs::path target = root / "src/target.py";
  write_text(target, "def target_v1(): pass\n");
  ASSERT_TRUE(wait_until([&] { return units_named("target_v1") == 1; })) << daemon->out();

  fs::create_symlink("target.py", root / "src/alias.py");
  fs::create_symlink("../hidden/secretly.py", root / "src/via_hidden.py");
  const fs::path outside = sb.make_dir("outside");
  fs::create_directories(outside / "moved");
  fs::create_symlink("../src/target.py", outside / "moved/linked.py");
  fs::rename(outside / "moved", root / "moved");
  ASSERT_TRUE(wait_until([&] {
    return units_of(root / "src/alias.py") == 2 && units_of(root / "moved/linked.py") == 2 &&
           units_named("hidden_v1") == 1;
  })) << daemon->out() << daemon->err();
  EXPECT_EQ(units_named("target_v1"), 3);
  EXPECT_EQ(units_of(root / "hidden/secretly.py"), 0);

  write_text(target, "def target_v2(): pass\n");
  write_text(root / "hidden/secretly.py", "def hidden_v2(): pass\n");
  ASSERT_TRUE(wait_until([&] {
    return units_named("target_v2") == 3 && units_named("target_v1") == 0 && units_named("hidden_v2") == 1;
  })) << daemon->out() << daemon->err();
  EXPECT_TRUE(searchable("hidden_v2"));
  EXPECT_FALSE(searchable("hidden_v1"));

  fs::remove(target);
  ASSERT_TRUE(wait_until([&] { return units_named("target_v2") == 0; })) << daemon->out();
  EXPECT_EQ(units_of(root / "src/alias.py"), 0);
  EXPECT_EQ(units_of(root / "moved/linked.py"), 0);

  write_text(target, "def target_v3(): pass\n");  // the links lead somewhere again
  ASSERT_TRUE(wait_until([&] { return units_named("target_v3") == 3; })) << daemon->out();
  EXPECT_EQ(units_named("hidden_v2"), 1);

  // A hard link is a file of its own that nothing writes: its making is its change.
  fs::create_hard_link(target, root / "src/hard.py");
  ASSERT_TRUE(wait_until([&] { return units_of(root / "src/hard.py") == 2; })) << daemon->out();
}

// ---------------------------------------------------------------------------
// The invariant: the daemon's index is what power-up builds from the tree

// A seeded, repeatable sequence of changes to a project, made while its daemon
// runs.
class RandomChanges {
 public:
  RandomChanges(fs::path root, fs::path outside, uint32_t seed)
      : root_(std::move(root)), outside_(std::move(outside)), random_(seed) {}

  // One change; its description, for the log of a failed run.
  std::string step() {
    const int pick = below(100);
    if (pick < 22) return create();
    if (pick < 42) return edit();
    if (pick < 52) return remove();
    if (pick < 62) return rename();
    if (pick < 67) return move_out();
    if (pick < 72) return move_in();
    if (pick < 82) return link();
    return ignore_file();
  }

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

 private:
  template <typename T>
  const T& one_of(const std::vector<T>& items) {
    return items[static_cast<size_t>(below(static_cast<int>(items.size())))];
  }

  // The files and links of the tree (not its ignore files), sorted for a repeatable pick.
  std::vector<fs::path> entries(bool links_too) const {
    std::vector<fs::path> out;
    for (const char* top : kTops) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root_ / top, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == ".gitignore" || name == ".ignore") continue;
        if (it->is_symlink() ? links_too : it->is_regular_file()) out.push_back(it->path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    for (const char* top : kTops) {
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(root_ / top, ec))) out.push_back(root_ / top);
      for (auto it = fs::recursive_directory_iterator(root_ / top, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_directory() && !it->is_symlink()) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path new_file_path() {
    static const std::vector<std::string> folders = {"src", "src/a", "src/a/b", "gen", "gen/deep", "lib", "out", "pkg", "pkg/gen"};
    static const std::vector<std::string> extensions = {".py", ".py", ".rs", ".js", ".txt"};
    return root_ / one_of(folders) / ("f" + std::to_string(++made_) + one_of(extensions));
  }
  std::string text() { return "def body_" + std::to_string(++texts_) + "(): pass\n"; }
  std::string rel(const fs::path& p) const { return p.lexically_relative(root_).generic_string(); }

  std::string create() {
    const fs::path path = new_file_path();
    write_text(path, text());
    return "create " + rel(path);
  }
  std::string edit() {
    auto files = entries(false);
    if (files.empty()) return create();
    const fs::path path = one_of(files);
    if (below(3) == 0) {  // an editor's save: written aside, renamed over
      write_text(path.string() + ".swp", text());
      fs::rename(path.string() + ".swp", path);
      return "save by rename " + rel(path);
    }
    write_text(path, text());
    return "edit " + rel(path);
  }
  std::string remove() {
    auto files = entries(true);
    if (files.empty()) return create();
    const fs::path path = one_of(files);
    fs::remove(path);
    return "delete " + rel(path);
  }
  std::string rename() {
    auto files = entries(true);
    if (files.empty()) return create();
    const fs::path from = one_of(files);
    fs::path to = below(2) ? new_file_path() : from;  // elsewhere, or beside it
    if (to == from) to.replace_filename("r" + std::to_string(++made_) + from.extension().string());
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
    return "rename " + rel(from) + " to " + rel(to);
  }
  std::string move_out() {
    auto all = folders();
    if (all.empty()) return create();
    const fs::path from = one_of(all);
    const fs::path to = outside_ / ("away" + std::to_string(++made_));
    fs::rename(from, to);
    away_.push_back(to);
    return "move out " + rel(from);
  }
  std::string move_in() {
    if (away_.empty()) return move_out();
    const size_t which = static_cast<size_t>(below(static_cast<int>(away_.size())));
    const fs::path from = away_[which];
    away_.erase(away_.begin() + static_cast<long>(which));
    static const std::vector<std::string> parents = {"src", "gen", "lib", "pkg"};
    const fs::path to = root_ / one_of(parents) / ("moved" + std::to_string(++made_));
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
    return "move in " + rel(to);
  }
  std::string link() {
    const fs::path at = new_file_path();
    auto files = entries(true);
    fs::path target = files.empty() || below(5) == 0 ? root_ / "src/not_yet.py" : one_of(files);
    if (below(8) == 0) target = root_ / "src";  // a link to a folder
    fs::create_directories(at.parent_path());
    fs::create_symlink(target.lexically_relative(at.parent_path()), at);
    return "link " + rel(at) + " -> " + rel(target);
  }
  std::string ignore_file() {
    static const std::vector<std::string> files = {".gitignore", "src/.gitignore", ".ignore", "pkg/.ignore",
                                                   ".git/info/exclude"};
    static const std::vector<std::string> patterns = {"gen/", "*.js", "out/", "b/", "f1*", "!gen/keep.py",
                                                      "deep", "moved*/", "lib/*.py"};
    const fs::path file = root_ / one_of(files);
    if (below(5) == 0) {
      fs::remove(file);
      return "remove " + rel(file);
    }
    std::string rules;
    for (int n = below(3) + 1; n > 0; --n) rules += one_of(patterns) + "\n";
    write_text(file, rules);
    std::string shown = rules;
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    return "rules " + rel(file) + ": " + shown;
  }

  static constexpr const char* kTops[] = {"src", "gen", "lib", "out", "pkg"};
  fs::path root_, outside_;
  std::mt19937 random_;
  std::vector<fs::path> away_;
  int made_ = 0, texts_ = 0;
};

using test::occurrences;

class IndexInvariant : public WatchSelection, public ::testing::WithParamInterface<uint32_t> {};

// What the daemon logs at DEBUG for a change given up after its retries.
constexpr std::string_view kGivenUp = ": indexed with a rescan once the index can be written again";

TEST_P(IndexInvariant, TheDaemonsIndexIsAFreshPowerUpOfTheTree) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  RandomChanges changes(root, sb.make_dir("outside"), seed);
  std::string log;
  for (int i = 0; i < 20; ++i) log += changes.step() + "\n";  // the tree the daemon starts from
  power_up(root);
  start();

  constexpr int kSteps = 150;
  const int power_up_at = changes.below(kSteps);
  // What befalls the index itself: an older copy of it put over it in place (as
  // `cp` does), the file emptied, and its writes failing for longer than the
  // daemon's retries last.
  const int copy_at = changes.below(kSteps / 2);
  const int overwrite_at = kSteps / 2 + changes.below(kSteps / 2);
  const int empty_at = changes.below(kSteps);
  const int failing_at = changes.below(kSteps);
  std::string older;
  size_t given_up_after_failure = 0;
  for (int i = 0; i < kSteps; ++i) {
    log += changes.step() + "\n";
    if (i == power_up_at) {
      log += "power-up\n";
      power_up(root);
    }
    if (i == copy_at) older = test::index_copy(root, sb.root() / "older.sqlite");
    if (i == overwrite_at) {
      log += "index overwritten in place by a copy of step " + std::to_string(copy_at) + "\n";
      test::overwrite_index_in_place(root, older);
    }
    if (i == empty_at) {
      log += "index emptied\n";
      test::overwrite_index_in_place(root, "");
    }
    if (i == failing_at) {
      ASSERT_EQ(occurrences(daemon->out(), kGivenUp), 0u) << log << daemon->out();
      log += "index writes fail\n";
      test::IndexWritesFail failing(root);
      const fs::path held = root / "held" / ("written_while_failing" + std::to_string(i) + ".py");
      write_text(held, "def written_while_failing(): pass\n");
      for (int n = 0; n < 3; ++n) log += changes.step() + "\n";
      ASSERT_TRUE(daemon->wait_for_out("Kept " + held.string() + std::string(kGivenUp), 90s)) << log << daemon->out();
      failing.end();
      log += "index writes work again\n";
      ASSERT_TRUE(daemon->wait_for_out("The index can be written again", 30s)) << log << daemon->out();
      given_up_after_failure = occurrences(daemon->out(), kGivenUp);
    }
    if (changes.below(4) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(changes.below(120)));
  }

  const fs::path copy = sb.root() / "copy";
  copy_tree(root, copy);
  ASSERT_EQ(sb.tavrin({"init"}, test::in_dir(copy)).status, 0);
  power_up(copy);
  const FileUnits fresh = file_units(copy);
  ASSERT_FALSE(fresh.empty()) << log;
  FileUnits now;
  const bool same = wait_until([&] { return (now = file_units(root)) == fresh; }, 60s);
  EXPECT_TRUE(same) << "seed " << seed << ": the daemon's index is not what power-up builds\n"
                    << difference(now, fresh) << "changes:\n" << log << "\ndaemon:\n" << daemon->out()
                    << daemon->err();
  // Changes are given up only while the index could not be written.
  EXPECT_EQ(occurrences(daemon->out(), kGivenUp), given_up_after_failure) << daemon->out();
}

INSTANTIATE_TEST_SUITE_P(Seeds, IndexInvariant, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace tavrin
