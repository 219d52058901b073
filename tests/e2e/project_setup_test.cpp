// init and power-up, end to end through build/tavrin.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <thread>

#include "index_faults.h"
#include "support/index_rows.h"
#include "store/database.h"
#include "store/local_index.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::occurrences;
using test::rows_of;
using test::read_text;
using test::Sandbox;
using test::write_text;

// Parses the project's manifest JSON. The tests compare its id, created_at, name, language and
// root_path across runs to tell which fields a later run may change.
nlohmann::json manifest_of(const fs::path& root) {
  return nlohmann::json::parse(read_text(root / ".tavrin" / "tavrin_manifest.json"));
}

// Opens the database read-only, so a check never writes the index it inspects. Returns the first
// column of the single row the query yields. When the query yields no row, it records a non-fatal
// failure with the error's full text and returns -1, so the caller's EXPECT_EQ fails as well and
// the test goes on.
int64_t count(const fs::path& db, store::Sql sql) {
  auto pool = store::DatabasePool::open(db, {.mode = store::OpenMode::ReadOnly});
  EXPECT_TRUE(pool.has_value());
  auto row = pool->query_one(sql);
  EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().full());
  return row ? row->int64(0) : -1;
}

std::string first_text(const fs::path& db, store::Sql sql) {
  auto pool = store::DatabasePool::open(db, {.mode = store::OpenMode::ReadOnly});
  EXPECT_TRUE(pool.has_value());
  auto row = pool->query_one(sql);
  EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().full());
  return row ? row->text(0) : "";
}

// init on a fresh folder must lay out the .tavrin tree and write the agent files. It writes the
// manifest, registers exactly one project and one alias in the global index under the sandbox
// home, and adds an auto-start entry. A second init must keep the identity and change only what
// its flags give.
TEST(Init, CreatesTheProjectRegistersItAndWritesAgentFiles) {
  Sandbox sb;
  fs::path root = sb.make_dir("work/my-app");
  // No path argument: init takes the project from the working directory, so the manifest name
  // comes from the folder name "my-app".
  auto r = sb.tavrin({"init"}, test::in_dir(root));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* p : {".tavrin/conversations", ".tavrin/backups", ".tavrin/tavrin_manifest.json",
                        ".tavrin/index.sqlite", ".tavrin/session_context.md", "TAVRIN_CONTEXT.md",
                        "CLAUDE.md", ".cursorrules"})
    EXPECT_TRUE(fs::exists(root / p)) << p;
  auto m = manifest_of(root);
  EXPECT_EQ(m["name"], "my-app");
  // The folder holds no source at all, and the test expects "rust" as the language init picks in
  // that case.
  EXPECT_EQ(m["language"], "rust");
  EXPECT_EQ(m["root_path"], root.string());
  EXPECT_NE(r.out.find("Project 'my-app' is ready."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Registered in global index (~/.tavrin/)"), std::string::npos);
  EXPECT_NE(r.out.find("✅ TAVRIN_CONTEXT.md, CLAUDE.md, .cursorrules generated\n"), std::string::npos);
  EXPECT_NE(r.out.find("✅ Antigravity KI synced"), std::string::npos);
  EXPECT_NE(r.out.find("TAVRIN Loop Guardian added to OS startup."), std::string::npos) << r.out << r.err;
  // The auto-start entry is expected under the sandbox root's xdg folder, not the real user's
  // configuration.
  EXPECT_TRUE(fs::exists(sb.root() / "xdg/autostart/tavrin.desktop"));
  fs::path global = sb.home() / ".tavrin/global_index.sqlite";
  EXPECT_EQ(count(global, "SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(count(global, "SELECT COUNT(*) FROM path_aliases"), 1);

  // Again in the same folder: the project keeps its identity; auto-start is already there.
  auto again = sb.tavrin({"init", "-n", "renamed", "-l", "any text"}, test::in_dir(root));
  ASSERT_EQ(again.status, 0) << again.err;
  auto m2 = manifest_of(root);
  // id and created_at are the identity: a second init must carry them over unchanged.
  EXPECT_EQ(m2["id"], m["id"]);
  EXPECT_EQ(m2["created_at"], m["created_at"]);
  // Flags do change name and language. "any text" shows the language is stored as given.
  EXPECT_EQ(m2["name"], "renamed");
  EXPECT_EQ(m2["language"], "any text");
  EXPECT_NE(again.out.find("Loop Guardian already registered in OS startup."), std::string::npos);
  // Still one project row, so a second init updates its registration instead of adding one.
  EXPECT_EQ(count(global, "SELECT COUNT(*) FROM projects"), 1);
}

// A regular file named .tavrin blocks the project folder.
TEST(Init, FailsWhenTheProjectFolderCannotBeCreated) {
  Sandbox sb;
  fs::path root = sb.make_dir("blocked");
  write_text(root / ".tavrin", "a file where the folder should be");
  auto r = sb.tavrin({"init"}, test::in_dir(root));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
  // No global index file either, so registration must never happen before the project folder
  // exists.
  EXPECT_FALSE(fs::exists(sb.home() / ".tavrin/global_index.sqlite"));
}

// A tree with every source language and each case the skip rules must handle.
void make_fixture(const fs::path& root, const fs::path& outside) {
  // Each source language the crawler knows appears once here. The checks in the test below name
  // which of these files must become units.
  write_text(root / "src/main.rs", "/// Entry.\nfn main() {}\nstruct Point { x: i32 }\n");
  write_text(root / "app.py", "class Shape:\n    def area(self):\n        return 0\n");
  write_text(root / "web/index.ts", "interface Props {}\nfunction render() {}\n");
  write_text(root / "web/view.tsx", "function View() { return null; }\n");
  write_text(root / "web/app.js", "class App { start() {} }\n");
  write_text(root / "java/Main.java", "public class Main {\n  public static void main(String[] a) {}\n}\n");
  write_text(root / "lib/main.dart", "class Widget {\n  void build() {}\n}\n");
  // bad.py holds bytes that no name can be parsed from. The test still expects a file unit for it.
  write_text(root / "bad.py", std::string("def \xff\xfe():\n    pass\n"));
  // Excluded from the index (checked below) though still counted in the language census.
  write_text(root / ".github/workflows/ci.py", "def job(): pass\n");
  // A target/ folder: expected to be skipped.
  write_text(root / "target/debug/gen.rs", "fn generated() {}\n");
  // The .tmp extension is not a source language, so no unit is expected.
  write_text(root / "scratch.tmp", "fn x() {}\n");
  // Skipped only inside a git repository, where the .gitignore entry applies. Outside one it is
  // indexed, which makes 10 files instead of 9.
  write_text(root / "ignored/skip.rs", "fn skip() {}\n");
  write_text(root / ".gitignore", "ignored/\n");
  write_text(outside / "secret.py", "def outside(): pass\n");
  // A link to a file inside the root: expected as its own unit under the link's path.
  fs::create_symlink(root / "app.py", root / "link.py");
  // A link leading outside the root: expected to be skipped.
  fs::create_symlink(outside / "secret.py", root / "out.py");
}

TEST(PowerUp, IndexesEverySourceFileTheRulesKeep) {
  // The same fixture runs both as a plain tree and as a git repository, since ignore rules differ
  // between them.
  for (bool repo : {false, true}) {
    Sandbox sb;
    fs::path root = sb.make_dir("trees/proj");
    make_fixture(root, sb.make_dir("outside"));
    if (repo) test::git_init(root);
    // A relative path, resolved against the working directory sb.root().
    auto r = sb.tavrin({"power-up", "trees/proj"}, test::in_dir(sb.root()));
    ASSERT_EQ(r.status, 0) << r.err;

    fs::path index = root / ".tavrin/index.sqlite";
    // main.rs app.py index.ts view.tsx app.js Main.java main.dart bad.py link.py,
    // and ignored/skip.rs when .gitignore does not apply (outside a repository).
    const int64_t files = repo ? 9 : 10;
    EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file'"), files);
    // The symbol count is read back from the index, so the summary line printed by the run must
    // agree with what was stored.
    int64_t symbols = count(index, "SELECT COUNT(*) FROM memory_units WHERE unit_type <> 'file'");
    EXPECT_NE(r.out.find(fmt::format("Indexed {} file(s), {} symbol(s)", files, symbols)),
              std::string::npos)
        << r.out;
    // A lower bound rather than an exact count, so the test does not fix how each grammar splits
    // its symbols.
    EXPECT_GE(symbols, 12);
    // No unit for the .github, target, out-of-root link or .tmp cases, whether or not the tree is
    // a repository.
    EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE file_path LIKE '%.github%' "
                           "OR file_path LIKE '%/target/%' OR file_path LIKE '%out.py' "
                           "OR file_path LIKE '%.tmp'"),
              0);
    EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE file_path LIKE '%/link.py' "
                           "AND unit_type = 'class'"),
              1)
        << "a link to a file inside the root is indexed under its own path";
    EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE file_path LIKE '%/bad.py' "
                           "AND unit_type = 'file'"),
              1);
    // Four matches: app.py and link.py each give a file unit and a Shape class unit.
    EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'Shape'"), 4);

    // Python leads the census (.github, links and out.py included).
    EXPECT_NE(read_text(root / "Tavrin.toml").find("python"), std::string::npos);
    auto m = manifest_of(root);
    EXPECT_EQ(m["name"], "proj");
    EXPECT_EQ(m["language"], "python");
    EXPECT_EQ(m["root_path"], root.string());
    // power-up registers the project in the global index just as init does, once.
    EXPECT_EQ(count(sb.home() / ".tavrin/global_index.sqlite", "SELECT COUNT(*) FROM projects"), 1);
  }
}

// A user-edited Tavrin.toml must survive a second power-up and steer it, and the manifest keeps
// its id and first name.
TEST(PowerUp, SecondRunPreservesTomlAndManifestIdentity) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  write_text(root / "a.rs", "fn a() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", root.string(), "-a", "first"}).status, 0);
  // Replaces the generated Tavrin.toml with a different profile. The second run's crawl message
  // shows it read this file rather than writing its own.
  write_text(root / "Tavrin.toml", "profile = \"claude\"\n");
  auto id = manifest_of(root)["id"];
  auto r = sb.tavrin({"power-up", root.string(), "-a", "second"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Tavrin.toml already exists — preserving."), std::string::npos);
  EXPECT_NE(r.out.find("Crawling files (profile: claude)"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(root / "Tavrin.toml"), "profile = \"claude\"\n");
  EXPECT_EQ(manifest_of(root)["id"], id);
  // The second run's alias "second" does not rename the project: the name stays "first".
  EXPECT_EQ(manifest_of(root)["name"], "first");
  // Still one file unit for a.rs, so a re-run replaces units instead of adding copies.
  EXPECT_EQ(count(root / ".tavrin/index.sqlite", "SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file'"), 1);
}

// An empty tree is still powered up. No language can be chosen, so Tavrin.toml records "unknown"
// next to the default profile.
TEST(PowerUp, EmptyTreeIsUnknownButRegistered) {
  Sandbox sb;
  fs::path root = sb.make_dir("empty");
  auto r = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Indexed 0 file(s), 0 symbol(s)"), std::string::npos);
  EXPECT_NE(r.out.find("Tavrin.toml written (profile=antigravity, lang=unknown)"), std::string::npos);
  EXPECT_NE(read_text(root / "Tavrin.toml").find("unknown"), std::string::npos);
}

TEST(PowerUp, AHugeMinifiedFileKeepsItsUnitWithoutSymbolsAndTheRunGoesOn) {
  Sandbox sb;
  fs::path root = sb.make_dir("bundle");
  std::string huge;
  // Appends chunks of about 27 to 32 bytes each (for i = 0, "function f0(a){return a+0};") until
  // the text passes 5 MiB. That is over the 4194304-byte limit the warning names.
  for (int i = 0; huge.size() <= 5 * 1024 * 1024; ++i)
    huge += fmt::format("function f{0}(a){{return a+{0}}};", i);
  write_text(root / "dist/app.min.js", huge);
  write_text(root / "src/main.rs", "fn main() {}\n");
  auto r = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The oversized file warns but does not fail the run.
  EXPECT_NE(r.out.find("WARN"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find((root / "dist/app.min.js").string() + " is " + std::to_string(huge.size()) +
                       " bytes, over the 4194304-byte limit for symbols: indexed without symbols"),
            std::string::npos)
      << r.out;
  // Two files, one symbol: the minified file keeps its file unit without symbols, and main() in
  // main.rs is the one symbol.
  EXPECT_NE(r.out.find("Indexed 2 file(s), 1 symbol(s)"), std::string::npos) << r.out;
  fs::path index = root / ".tavrin/index.sqlite";
  // The stored content of the oversized file is expected to be exactly 8192 bytes long, not the
  // whole file.
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE file_path LIKE '%app.min.js' "
                         "AND unit_type = 'file' AND length(content) = 8192"),
            1);
  // f1 lies in those first 8192 bytes and nowhere in main.rs, so only the minified file's unit
  // matches. f10, f11 and so on are other tokens.
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'f1'"), 1);
}

// 256 KiB of tokens the grammar cannot place: error recovery would take the parser tens of
// seconds, some thirty times the file's budget, so the budget surely runs out.
TEST(PowerUp, AFileOverItsParseBudgetIsIndexedAsTextWithoutSymbolsAndOneWarning) {
  Sandbox sb;
  fs::path root = sb.make_dir("data");
  // The marker sits in a comment on the first line. It can only be found through the file's text
  // unit, since no symbol holds it.
  std::string numbers = "# zebraquokka\n";
  // Appends "0 1 2 …" until the text reaches 256 KiB. A function follows that the abandoned parse
  // should never reach.
  for (int i = 0; numbers.size() < 256 * 1024; ++i) numbers += std::to_string(i) + ' ';
  numbers += "\n\ndef after_the_numbers():\n    pass\n";
  write_text(root / "table.py", numbers);
  write_text(root / "ok.py", "def fine():\n    pass\n");
  auto r = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string output = r.out + r.err;
  // Exactly one warning: the slow file warns once and no other file warns.
  EXPECT_EQ(occurrences(output, "WARN"), 1u) << output;
  EXPECT_EQ(occurrences(output, "Parsing " + (root / "table.py").string() + " took longer than"), 1u)
      << output;
  // The single symbol is fine() in ok.py. after_the_numbers is not extracted from table.py.
  EXPECT_NE(r.out.find("Indexed 2 file(s), 1 symbol(s)"), std::string::npos) << r.out;
  fs::path index = root / ".tavrin/index.sqlite";
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE file_path LIKE '%table.py' "
                         "AND unit_type = 'file'"),
            1);
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE file_path LIKE '%table.py' "
                         "AND unit_type <> 'file'"),
            0);
  // Search still finds table.py through the marker, so the abandoned parse left the file's text
  // indexed.
  auto found = sb.tavrin({"search", "zebraquokka"}, test::in_dir(root));
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("table.py"), std::string::npos) << found.out;
}

// The kill points are spread over the run; what is asserted holds at any of them.
TEST(PowerUp, AKilledRunLeavesNoIndexOrAWholeOne) {
  Sandbox sb;
  fs::path root = sb.make_dir("tree");
  // 300 files of 40 documented functions, so the run lasts long enough that kills land at
  // different stages.
  constexpr int kFiles = 300;
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    for (int s = 0; s < 40; ++s) text += fmt::format("/// doc\nfn f{}_{}() {{}}\n", f, s);
    write_text(root / fmt::format("src/m{}.rs", f), text);
  }
  fs::path index = root / ".tavrin/index.sqlite";
  // After a kill either no index file exists or it is complete. Complete means a sound file, all
  // 300 file units, and 300 × 41 = 12300 "doc" matches.
  auto expect_none_or_whole = [&](const std::string& when) {
    if (!fs::exists(index)) return;
    EXPECT_EQ(first_text(index, "PRAGMA integrity_check"), "ok") << when;
    EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file'"), kFiles)
        << when;
    // Each file's text and its 40 symbols' docs.
    EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'doc'"),
              kFiles * 41)
        << when;
  };
  for (int delay_ms : {0, 20, 50, 100, 200, 400}) {
    // Each round starts without an index, so any index found afterwards was written by the run
    // just killed.
    fs::remove(index);
    auto run = sb.start_tavrin({"power-up", root.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // SIGKILL leaves the run no chance to clean up or finish a write.
    run->stop(SIGKILL);
    expect_none_or_whole("killed after " + std::to_string(delay_ms) + " ms");
  }
  // A full run after the kills must succeed over whatever they left behind.
  auto r = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_none_or_whole("after a whole run");
  // No ".build-" file may remain in .tavrin after a full run, including any left by the killed
  // runs.
  for (auto& e : fs::directory_iterator(root / ".tavrin"))
    EXPECT_EQ(e.path().filename().string().find(".build-"), std::string::npos) << e.path();
}

// What a unit is, without what each run makes anew (its id and times).
constexpr store::Sql kUnitsAsStored =
    "SELECT unit_type, file_path, symbol_name, symbol_type, language, content, semantic_intent, "
    "sha256, project_id FROM memory_units";

// A second power-up builds its index aside, as the first does, and copies it into
// the index in use: the file stays the one a reader holds, with its mode, and now
// holds the same units with new ids and times, and the commit and loop event it
// alone held row for row; the reader reads them through its own connection.
TEST(PowerUp, ReindexBringsTheSameUnitsIntoTheIndexInUseWithWhatItAloneHeld) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  write_text(root / "src/a.rs", "/// First doc.\nfn first() {}\nstruct Shape;\n");
  write_text(root / "app/b.py", "class Other:\n    def run(self):\n        pass\n");
  write_text(root / "web/c.ts", "export function render() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", root.string()}).status, 0);
  fs::path index = root / ".tavrin/index.sqlite";
  {
    // Adds a commit unit and a loop event straight into the index. No file yields them, so after
    // the reindex only carrying them over can keep them.
    auto pool = store::DatabasePool::open(index);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(store::store_commit_unit(
        *pool, store::prepare_commit_unit("0123456789abcdef0123456789abcdef01234567", "Ann",
                                          "Kept commit summary")));
    ASSERT_TRUE(pool->execute("INSERT INTO loop_events (id, pattern, count, first_seen, last_seen, "
                              "terminated) VALUES ('loop-1', 'src/a.rs', 7, 't1', 't2', 1)"));
  }
  // Snapshots taken before the reindex: the units without ids and times, the rows with no file
  // path, the loop events, and the (id, created_at) pairs of file-backed units.
  const auto units = rows_of(index, kUnitsAsStored);
  const auto kept = rows_of(index, "SELECT * FROM memory_units WHERE file_path IS NULL");
  const auto loops = rows_of(index, "SELECT * FROM loop_events");
  const auto stamps = rows_of(index, "SELECT id, created_at FROM memory_units WHERE file_path IS NOT NULL");
  // The five symbols are first, Shape, Other, run and render.
  ASSERT_EQ(units.size(), 9u);  // 3 files, 5 symbols, 1 commit
  // Mode 0600 is set by hand, so the later check shows the reindex kept the file's own mode.
  fs::permissions(index, fs::perms::owner_read | fs::perms::owner_write);
  // This reader is opened before the reindex. It must afterwards see the new rows through this
  // same connection.
  auto reader = store::DatabasePool::open(index, {.mode = store::OpenMode::ReadOnly});
  ASSERT_TRUE(reader);
  struct stat before {};
  // The inode is recorded so the later check can show the file was rewritten in place, not
  // replaced by another file.
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later time stamp

  auto r = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rows_of(index, kUnitsAsStored), units);
  EXPECT_EQ(rows_of(index, "SELECT * FROM memory_units WHERE file_path IS NULL"), kept);
  EXPECT_EQ(rows_of(index, "SELECT * FROM loop_events"), loops);
  std::vector<std::string> same;
  const auto now = rows_of(index, "SELECT id, created_at FROM memory_units WHERE file_path IS NOT NULL");
  // Pairs common to the old and new (id, created_at) rows. Any common pair means a unit kept its
  // id and time.
  std::set_intersection(stamps.begin(), stamps.end(), now.begin(), now.end(), std::back_inserter(same));
  EXPECT_TRUE(same.empty()) << "a unit kept its id and time: " << same.front();
  // The same query runs again through the reader's connection further down and must give the same
  // count.
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'Kept OR render OR run'"), 5);
  EXPECT_EQ(first_text(index, "PRAGMA integrity_check"), "ok");
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Only the permission bits are compared. They must still be 0600 after the copy into the file in
  // use.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // The reader's connection must not report the file as replaced.
  EXPECT_FALSE(reader->file_replaced());
  EXPECT_EQ(reader->query_one("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'Kept OR render OR run'")
                ->int64(0),
            5);
  // A sound index is never set aside.
  EXPECT_TRUE(test::set_aside_indexes(root).empty());
  for (auto& e : fs::directory_iterator(root / ".tavrin"))
    EXPECT_EQ(e.path().filename().string().find(".build-"), std::string::npos) << e.path();
}

// Units of files that are no longer part of the project: removed, renamed, a
// folder moved out, files of another branch, a newly ignored file. Commit units stay.
TEST(PowerUp, AnExistingIndexDropsEveryFileThatIsNoLongerInTheProject) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  // A git repository, so branch switches and .gitignore changes decide which files belong to the
  // project.
  test::git_init(root);
  write_text(root / "src/kept.rs", "fn kept_fn() {}\n");
  write_text(root / "src/removed.rs", "fn removed_fn() {}\n");
  write_text(root / "src/old_name.rs", "fn renamed_fn() {}\n");
  write_text(root / "src/folder/a.rs", "fn folder_a() {}\n");
  write_text(root / "src/folder/deep/b.rs", "fn folder_b() {}\n");
  write_text(root / "src/secret.rs", "fn secret_fn() {}\n");
  test::git(root, {"add", "src"});
  test::git(root, {"commit", "-q", "-m", "base"});
  test::git(root, {"checkout", "-q", "-b", "feature"});
  write_text(root / "src/feature_only.rs", "fn feature_fn() {}\n");
  test::git(root, {"add", "src"});
  test::git(root, {"commit", "-q", "-m", "feature"});
  // Run on the feature branch: seven files. Those are kept, removed, old_name, folder/a,
  // folder/deep/b, secret and feature_only.
  ASSERT_EQ(sb.tavrin({"power-up", root.string()}).status, 0);
  fs::path index = root / ".tavrin/index.sqlite";
  {
    auto pool = store::DatabasePool::open(index);
    ASSERT_TRUE(pool);
    // A commit unit with no file_path. The drop of stale files must leave it alone.
    ASSERT_TRUE(pool->execute(
        "INSERT INTO memory_units (id, unit_type, symbol_name, language, content, sha256, "
        "created_at, updated_at) VALUES ('c1', 'git_commit', 'base', 'git', 'commit', "
        "'0123456789012345678901234567890123456789', '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00')"));
  }
  ASSERT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file'"), 7);

  test::git(root, {"checkout", "-q", "main"});  // feature_only.rs goes
  fs::remove(root / "src/removed.rs");
  fs::rename(root / "src/old_name.rs", root / "src/new_name.rs");
  fs::rename(root / "src/folder", sb.root() / "moved_out");
  // secret.rs stays on disk but is now ignored, so it counts as no longer in the project.
  write_text(root / ".gitignore", "secret.rs\n");
  auto r = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Six dropped: removed.rs, old_name.rs, folder/a.rs, folder/deep/b.rs, feature_only.rs and
  // secret.rs. new_name.rs is indexed as a new file.
  EXPECT_NE(r.out.find("Removed 6 file(s) no longer in the project from the index"), std::string::npos)
      << r.out;

  auto paths = [&] {
    auto pool = store::DatabasePool::open(index, {.mode = store::OpenMode::ReadOnly});
    std::set<std::string> out;
    auto rows = pool->query("SELECT DISTINCT file_path FROM memory_units "
                            "WHERE file_path IS NOT NULL");
    // Stored paths are absolute, so each is made relative to root before comparison.
    for (const auto& row : *rows) out.insert(fs::path(row.text(0)).lexically_relative(root).string());
    return out;
  };
  EXPECT_EQ(paths(), (std::set<std::string>{"src/kept.rs", "src/new_name.rs"}));
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'removed_fn OR "
                         "folder_a OR folder_b OR feature_fn OR secret_fn'"),
            0);
  // Two matches for renamed_fn: new_name.rs's file unit and its function unit. The old path's
  // units are gone.
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'renamed_fn'"), 2);
  // The commit unit survives, since it names no file.
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE unit_type = 'git_commit'"), 1);
}

// A copy of a project (its index names the original's absolute paths) powered up
// in its new place serves only its own files, and leaves the original's index alone.
TEST(PowerUp, ACopiedProjectKeepsNoUnitOfTheOriginalsPaths) {
  Sandbox sb;
  fs::path original = sb.make_dir("original");
  write_text(original / "src/lib.rs", "fn shared_fn() {}\n");
  write_text(original / "src/only_original.rs", "fn original_fn() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", original.string()}).status, 0);
  fs::path copy = sb.root() / "copy";
  // The copy includes .tavrin, whose index still names the original's absolute paths.
  fs::copy(original, copy, fs::copy_options::recursive);
  fs::remove(copy / "src/only_original.rs");

  auto r = sb.tavrin({"power-up", copy.string()});
  fs::path index = copy / ".tavrin/index.sqlite";
  auto pool = store::DatabasePool::open(index, {.mode = store::OpenMode::ReadOnly});
  // The run's status is not asserted. The test requires only that the copy ends with an index that
  // opens, and prints the run's output if not.
  ASSERT_TRUE(pool) << r.out << r.err;
  auto rows = pool->query("SELECT DISTINCT file_path FROM memory_units WHERE file_path IS NOT NULL");
  ASSERT_TRUE(rows);
  std::vector<std::string> paths;
  for (const auto& row : *rows) paths.push_back(row.text(0));
  // Exactly one path, under the copy. Nothing under the original's root remains, not even the
  // lib.rs it shares.
  EXPECT_EQ(paths, std::vector<std::string>{(copy / "src/lib.rs").string()}) << r.out << r.err;
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'original_fn'"), 0);
  // The original's index still has both of its file units.
  EXPECT_EQ(count(original / ".tavrin/index.sqlite",
                  "SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file'"),
            2);
}

TEST(PowerUp, MissingPathNamesTheJoinedPath) {
  Sandbox sb;
  fs::path cwd = sb.make_dir("here");
  auto r = sb.tavrin({"power-up", "../missing"}, test::in_dir(cwd));
  EXPECT_EQ(r.status, 1);
  // The message names the path joined to the working directory as given, with its "..", not a
  // resolved one.
  EXPECT_NE(r.err.find("Error: Cannot resolve path: " + (cwd / "../missing").string() +
                       " — does it exist?"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos);
  // The error comes before any "Power-up" output, so no work starts on a missing path.
  EXPECT_EQ(r.out.find("Power-up"), std::string::npos);
}

// `count` Rust files under src/, each with a function item_<n> and a struct Kind<n>.
void write_items(const fs::path& root, int count) {
  // For i = 7, src/f7.rs holds item_7 and Kind7. Search tests look up item_7 to find f7.rs.
  for (int i = 0; i < count; ++i)
    write_text(root / fmt::format("src/f{}.rs", i),
               fmt::format("/// Item number {}.\npub fn item_{}() {{}}\npub struct Kind{};\n", i, i, i));
}

// A damaged index: power-up keeps it under a new name it prints, with the damaged
// bytes as they were, and builds a new index from the tree that search serves.
class PowerUpOnADamagedIndex : public ::testing::TestWithParam<test::IndexDamage> {};

TEST_P(PowerUpOnADamagedIndex, KeepsItAsideAndBuildsANewOne) {
  Sandbox sb;
  const fs::path root = sb.make_dir("proj");
  constexpr int kFiles = 40;
  write_items(root, kFiles);
  // First run builds a sound index, which the parameter's damage then spoils.
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  GetParam().make(root);
  // make can fail fatally inside the helper. The test then stops here rather than checking an
  // undamaged index.
  if (HasFatalFailure()) return;
  const fs::path index = test::index_of(root);
  // The damaged bytes are read before the run, to compare with the kept copy afterwards.
  const std::string damaged = read_text(index);

  auto r = sb.tavrin({"power-up", "."}, test::in_dir(root));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Exactly one set-aside file. Its path must appear in the "kept as" message on stderr.
  const auto kept = test::set_aside_indexes(root);
  ASSERT_EQ(kept.size(), 1u) << r.out << r.err;
  EXPECT_NE(r.err.find("kept as " + kept[0].string()), std::string::npos) << r.err;
  EXPECT_TRUE(read_text(kept[0]) == damaged) << "the kept file holds the damaged bytes";
  EXPECT_EQ(first_text(index, "PRAGMA integrity_check"), "ok");
  // All 40 file units, rebuilt from the tree since nothing could be read from the damaged index.
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file'"), kFiles);
  auto found = sb.tavrin({"search", "item_7"}, test::in_dir(root));
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("f7.rs"), std::string::npos) << found.out;

  // The new index is sound: the next run sets nothing aside.
  auto again = sb.tavrin({"power-up", "."}, test::in_dir(root));
  EXPECT_EQ(again.status, 0) << again.err;
  // Still the one set-aside file from before, so the rebuilt index is not moved again.
  EXPECT_EQ(test::set_aside_indexes(root).size(), 1u) << again.err;
}

// Runs the test once per damage from index_damages, each named by the damage's name.
INSTANTIATE_TEST_SUITE_P(Damage, PowerUpOnADamagedIndex, ::testing::ValuesIn(test::index_damages()),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage confined to the full-text index: the b-trees are sound, so nothing is set
// aside at the start. The run builds its index, full-text index included, afresh and
// reads only the units of the damaged one: nothing is lost (the commit unit, which
// the index alone holds, least of all), old and new files are found, and there is
// nothing to tell.
TEST(PowerUp, ADamagedFullTextIndexIsReplacedWithNothingLost) {
  Sandbox sb;
  const fs::path root = sb.make_dir("proj");
  constexpr int kFiles = 40;
  write_items(root, kFiles);
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  const fs::path index = test::index_of(root);
  {
    // Opened read-write to store a commit unit that only this index holds. Losing it would show
    // the run dropped the old units.
    auto pool = store::DatabasePool::open(index, {.mode = store::OpenMode::ReadWrite});
    ASSERT_TRUE(pool) << pool.error().full();
    auto stored = store::store_commit_unit(
        *pool, store::prepare_commit_unit("0123456789abcdef0123456789abcdef01234567", "Ann",
                                          "Kept commit summary"));
    ASSERT_TRUE(stored) << stored.error().full();
  }
  // Damages only the full-text segments, leaving the b-trees sound.
  test::zero_full_text_segments(root);
  if (HasFatalFailure()) return;
  // One changed file and one new one, so the rebuild must mix units carried over with units parsed
  // anew.
  write_text(root / "src/f3.rs", "pub fn changed_three() {}\n");
  write_text(root / "src/fresh.rs", "pub fn fresh_item() {}\n");

  auto r = sb.tavrin({"power-up", "."}, test::in_dir(root));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Nothing on stderr mentions damage, and nothing is set aside.
  EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
  EXPECT_TRUE(test::set_aside_indexes(root).empty()) << r.err;
  EXPECT_EQ(test::full_text_check(root), "ok");
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE unit_type = 'git_commit'"), 1);
  // 41 file units: the 40 written by write_items plus fresh.rs.
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file'"), kFiles + 1);
  // An unchanged file, a changed one and a new one must each be found by search after the rebuild.
  for (const auto& [symbol, file] : {std::pair{"item_7", "f7.rs"}, std::pair{"changed_three", "f3.rs"},
                                     std::pair{"fresh_item", "fresh.rs"}}) {
    auto found = sb.tavrin({"search", symbol}, test::in_dir(root));
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find(file), std::string::npos) << symbol << "\n" << found.out;
  }
  // f3.rs used to hold item_3. Its replacement text must have taken its place in the full-text
  // index.
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'item_3'"), 0)
      << "the old text of a changed file is gone from the full-text index";

  // The next run has nothing to say either.
  write_text(root / "src/f4.rs", "pub fn changed_four() {}\n");
  auto again = sb.tavrin({"power-up", "."}, test::in_dir(root));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("damaged"), std::string::npos) << again.err;
}

// What is not damage never moves the index: a write that fails (here a folder where
// the journal goes) fails the run with its own error, and a lock held by another
// process is waited for.
TEST(PowerUp, NeverSetsAsideAnIndexThatFailsToWriteOrIsLocked) {
  Sandbox sb;
  const fs::path root = sb.make_dir("proj");
  write_text(root / "src/a.rs", "fn kept_fn() {}\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  const fs::path index = test::index_of(root);
  const std::string before = read_text(index);
  {
    // Index writes fail only within this block. The locked run below is expected to succeed.
    test::IndexWritesFail failing(root);
    auto r = sb.tavrin({"power-up", "."}, test::in_dir(root));
    // A failing write ends the run with status 1 and the disk I/O error on stderr.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("disk I/O error"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(test::set_aside_indexes(root).empty());
  // The index bytes are exactly as before the failed run.
  EXPECT_TRUE(read_text(index) == before);

  // A separate connection takes an exclusive lock, so power-up finds the index locked by another
  // process.
  auto lock = store::Connection::open(index, {.mode = store::OpenMode::ReadWrite});
  ASSERT_TRUE(lock && lock->exec("BEGIN EXCLUSIVE"));
  auto run = sb.start_tavrin({"power-up", "."}, test::in_dir(root));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // beyond SQLite's busy timeout
  // The lock is released only after the busy timeout has passed, so the run must keep waiting past
  // it.
  ASSERT_TRUE(lock->exec("ROLLBACK"));
  // The run finishes with status 0 once the lock is gone: it waited instead of failing or setting
  // the index aside.
  EXPECT_EQ(run->wait_exit(std::chrono::seconds(60)), 0) << run->out() << run->err();
  EXPECT_TRUE(test::set_aside_indexes(root).empty());
  // The unit from the first run is still there after the locked run.
  EXPECT_EQ(count(index, "SELECT COUNT(*) FROM memory_units WHERE symbol_name = 'kept_fn'"), 1);
}

}  // namespace
}  // namespace tavrin
