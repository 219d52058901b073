#include "store/bulk_indexer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>

#include "common/ids.h"
#include "store/index_swap.h"
#include "store/local_index.h"
#include "store/parser.h"
#include "store/source_file.h"
#include "store/utils.h"
#include "support/index_rows.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// What an index holds, leaving out what differs by nature between two runs (ids,
// times, rowids): its schema, its units, and the units each full-text query finds.
struct IndexContent {
  std::vector<std::string> schema;
  std::vector<std::string> units;
  std::vector<std::vector<std::string>> hits;
  bool operator==(const IndexContent&) const = default;
};

const char* const kQueries[] = {"fn", "main", "Shape", "area", "symbol_type:method",
                                "file_path:web", "SECRET_REDACTED", "zebra*", "doc", "render"};

std::string unit_key(const Row& r) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", r.text("unit_type"), r.text("file_path"),
                     r.text("symbol_name"), r.text("symbol_type"), r.text("language"),
                     r.text("content"), r.text("semantic_intent"), r.text("sha256"),
                     r.text("project_id"));
}

IndexContent content_of(const fs::path& root) {
  auto pool = DatabasePool::open(local_index_path(root), {.mode = OpenMode::ReadOnly});
  EXPECT_TRUE(pool) << pool.error().full();
  IndexContent c;
  if (!pool) return c;
  auto schema = pool->query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  for (const Row& r : *schema)
    c.schema.push_back(fmt::format("{} {} {} {}", r.text(0), r.text(1), r.text(2), r.text(3)));
  auto units = pool->query("SELECT * FROM memory_units");
  for (const Row& r : *units) c.units.push_back(unit_key(r));
  std::sort(c.units.begin(), c.units.end());
  for (const char* q : kQueries) {
    std::vector<std::string> hit;
    auto rows = pool->query("SELECT u.* FROM memory_fts f JOIN memory_units u ON u.id = f.id "
                            "WHERE memory_fts MATCH ?1",
                            std::string(q));
    EXPECT_TRUE(rows) << q;
    for (const Row& r : *rows) hit.push_back(unit_key(r));
    std::sort(hit.begin(), hit.end());
    c.hits.push_back(std::move(hit));
  }
  // Consistent, and every row of one file written at one time.
  EXPECT_EQ(pool->query_one("PRAGMA integrity_check")->text(0), "ok");
  auto fts_check = DatabasePool::open(local_index_path(root))->execute(
      "INSERT INTO memory_fts(memory_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_TRUE(fts_check) << fts_check.error().full();
  EXPECT_EQ(pool->query_one("SELECT COUNT(*) FROM (SELECT file_path FROM memory_units "
                            "GROUP BY file_path HAVING COUNT(DISTINCT created_at) > 1 "
                            "OR MAX(created_at <> updated_at) = 1)")
                ->int64(0),
            0);
  return c;
}

// The regular files below the root, outside .tavrin, in name order.
std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().string().find("/.tavrin") != std::string::npos) continue;
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void mixed_tree(const fs::path& root) {
  write_text(root / "src/main.rs", "/// Entry doc.\nfn main() {}\nstruct Point { x: i32 }\n"
                                   "impl Point { fn area(&self) -> i32 { 0 } }\n");
  write_text(root / "app.py", "class Shape:\n    def area(self):\n        return 0\n");
  write_text(root / "web/index.ts", "interface Props {}\n// render doc\nfunction render() {}\n");
  write_text(root / "web/view.tsx", "function View() { return null; }\n");
  write_text(root / "web/app.js", "class App { start() {} }\n");
  write_text(root / "java/Main.java", "public class Main {\n  public static void main(String[] a) {}\n}\n");
  write_text(root / "lib/main.dart", "class Widget {\n  void build() {}\n}\n");
  write_text(root / "cmd/main.go", "package main\nfunc main() {}\n");
  write_text(root / "bad.py", std::string("def \xff\xfe():\n    pass\n"));
  write_text(root / "empty.rs", "");
  write_text(root / "secrets.py", "api_key = \"abcd1234efgh\"\ndef zebra(): pass\n");
}

void many_files_tree(const fs::path& root) {
  // More units than one full-text fill of the new-index writer takes.
  for (int f = 0; f < 120; ++f) {
    std::string text;
    for (int s = 0; s < 80; ++s) text += fmt::format("/// doc {0}\nfn zebra_{1}_{0}() {{}}\n", s, f);
    write_text(root / fmt::format("m{:03}/lib.rs", f), text);
  }
}

void large_files_tree(const fs::path& root) {
  std::string big = "/*! bundle */";
  while (big.size() <= kMaxSymbolFileBytes) big += "function render(a){return a+1};";
  write_text(root / "dist/big.min.js", big);
  std::string minified;
  for (int i = 0; i < 3000; ++i) minified += fmt::format("function zebra{0}(a){{return a*{0}}};", i);
  write_text(root / "dist/small.min.js", minified);
  write_text(root / "main.rs", "fn main() {}\n");
}

struct TreeCase {
  const char* name;
  void (*make)(const fs::path&);
};

const TreeCase kTrees[] = {
    {"mixed", mixed_tree},
    {"empty", [](const fs::path&) {}},
    {"many files", many_files_tree},
    {"large files", large_files_tree},
};

// A project in `dir` (its .tavrin folder made) holding the tree `make` writes; its files.
std::vector<fs::path> project_of(const TempDir& dir, void (*make)(const fs::path&)) {
  fs::create_directories(dir / ".tavrin");
  make(dir.path());
  return files_under(dir.path());
}

Result<BulkIndexStats> plain_index(const fs::path& root, const std::vector<fs::path>& files,
                                   size_t batch_files) {
  auto pool = TRY(apply_local_schema(root));
  BulkIndexOptions options;
  options.batch_files = batch_files;
  return index_files(pool, files, options);
}

TEST(BulkIndexer, NewIndexAndExistingIndexHoldTheSameContent) {
  for (const TreeCase& tree : kTrees) {
    SCOPED_TRACE(tree.name);
    TempDir dir;
    auto files = project_of(dir, tree.make);
    files.push_back(dir / "vanished.rs");  // listed, then gone: skipped

    ASSERT_TRUE(local_index_missing(dir.path()));
    auto built = build_local_index(dir.path(), files);
    ASSERT_TRUE(built) << built.error().full();
    const IndexContent fresh = content_of(dir.path());

    // The same files into an existing index: over the new one (every file replaced),
    // then into an empty one, in small batches.
    auto again = plain_index(dir.path(), files, 1024);
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(content_of(dir.path()), fresh);
    fs::remove(local_index_path(dir.path()));
    auto plain = plain_index(dir.path(), files, 3);
    ASSERT_TRUE(plain) << plain.error().full();
    EXPECT_EQ(content_of(dir.path()), fresh);

    EXPECT_EQ(built->files, files.size() - 1);
    EXPECT_EQ(built->files, plain->files);
    EXPECT_EQ(built->symbols, plain->symbols);
    EXPECT_EQ(fresh.units.size(), built->files + built->symbols);
  }
}

TEST(BulkIndexer, FilesAddedWhileTheBuildRunsGiveTheSameIndex) {
  for (const TreeCase& tree : kTrees) {
    SCOPED_TRACE(tree.name);
    TempDir dir;
    auto files = project_of(dir, tree.make);
    ASSERT_TRUE(build_local_index(dir.path(), files));
    const IndexContent whole = content_of(dir.path());
    fs::remove(local_index_path(dir.path()));

    // One file at a time, smallest first (the largest come last), with pauses, on
    // two workers: the workers meet an empty queue and files larger than what
    // they hold.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return fs::file_size(a) < fs::file_size(b); });
    BulkIndexOptions options;
    options.threads = 2;
    size_t last_total = 0;
    options.progress = [&](size_t, size_t total) {
      EXPECT_GE(total, last_total);  // files added so far
      last_total = total;
    };
    IndexBuildAside build(dir.path(), options);
    for (size_t i = 0; i < files.size(); ++i) {
      build.add({files[i]});
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto built = build.finish();
    ASSERT_TRUE(built) << built.error().full();
    EXPECT_EQ(built->stats.files, files.size());
    EXPECT_EQ(built->stored_paths.size(), files.size());
    std::optional<DatabasePool> none;
    ASSERT_TRUE(put_index_in_place(*built, dir.path(), none));
    EXPECT_EQ(content_of(dir.path()), whole);
  }
}

TEST(BulkIndexer, ABuildLeftUnfinishedLeavesNothingBehind) {
  TempDir dir;
  fs::create_directories(dir / ".tavrin");
  many_files_tree(dir.path());
  {
    IndexBuildAside build(dir.path());
    build.add(files_under(dir.path()));
  }  // dropped without finish(): a command that failed meanwhile
  for (const auto& entry : fs::directory_iterator(dir / ".tavrin"))
    EXPECT_EQ(entry.path().filename().string().find(".build-"), std::string::npos) << entry.path();
  EXPECT_TRUE(local_index_missing(dir.path()));
}

TEST(BulkIndexer, NewIndexKeepsTheTriggersForLaterWrites) {
  TempDir dir;
  ASSERT_TRUE(build_local_index(dir.path(), project_of(dir, mixed_tree)));
  write_text(dir / "app.py", "def quokka(): pass\n");
  auto pool = open_local_index(local_index_path(dir.path()));
  ASSERT_TRUE(pool);
  ASSERT_TRUE(index_file(*pool, dir / "app.py", "h", extract_symbols(dir / "app.py")));
  auto hits = pool->query_one("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'quokka'");
  EXPECT_EQ(hits->int64(0), 2);
  EXPECT_EQ(pool->query_one("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'Shape'")->int64(0), 0);
  content_of(dir.path());  // consistency checks
}

TEST(BulkIndexer, LargeFilesKeepTheirFileUnitAndSmallSignatures) {
  TempDir dir;
  ASSERT_TRUE(build_local_index(dir.path(), project_of(dir, large_files_tree)));
  auto pool = DatabasePool::open(local_index_path(dir.path()));
  auto big = pool->query_one("SELECT content, sha256 FROM memory_units WHERE unit_type = 'file' "
                             "AND file_path LIKE '%big.min.js'");
  ASSERT_TRUE(big) << big.error().full();
  EXPECT_TRUE(big->text(0).starts_with("/*! bundle */function render(a)"));
  EXPECT_EQ(big->text(0).size(), kFileUnitMaxChars);
  EXPECT_EQ(big->text(1), *hash_file(dir / "dist/big.min.js"));
  EXPECT_EQ(pool->query_one("SELECT COUNT(*) FROM memory_units WHERE unit_type <> 'file' "
                            "AND file_path LIKE '%big.min.js'")->int64(0), 0);
  auto small = pool->query_one(
      "SELECT COUNT(*), COUNT(DISTINCT content), MAX(length(content)), "
      "SUM(content <> 'function ' || symbol_name || '(a){return a*' || substr(symbol_name, 6) || '}') "
      "FROM memory_units WHERE unit_type <> 'file' AND file_path LIKE '%small.min.js'");
  EXPECT_EQ(small->int64(0), 3000);
  EXPECT_EQ(small->int64(1), 3000);
  EXPECT_LE(small->int64(2), static_cast<int64_t>(kMaxSignatureBytes));
  EXPECT_EQ(small->int64(3), 0);
}

TEST(BulkIndexer, AnIndexThatAppearsDuringTheBuildIsTakenOverWithWhatItHolds) {
  TempDir dir;
  fs::create_directories(dir / ".tavrin");
  many_files_tree(dir.path());
  write_text(dir / "other.rs", "fn other() {}\n");
  auto files = files_under(dir.path());
  files.erase(std::find(files.begin(), files.end(), dir / "other.rs"));

  // Another process makes the index and writes to it while the build runs.
  std::optional<DatabasePool> other;
  BulkIndexOptions options;
  options.progress = [&](size_t, size_t) {
    if (other) return;
    other = *apply_local_schema(dir.path());
    ASSERT_TRUE(index_file(*other, dir / "other.rs", "h", {}));
  };
  auto built = build_local_index(dir.path(), files, options);
  ASSERT_TRUE(built) << built.error().full();
  EXPECT_EQ(built->files, files.size());
  EXPECT_EQ(built->removed, 0u);
  // The other process's unit is kept, in the file its connection still holds: the
  // new index was copied into it, so a later write of its own lands in the index.
  ASSERT_FALSE(other->file_replaced());
  auto late = index_file(*other, dir / "other.rs", "h2", {});
  ASSERT_TRUE(late) << late.error().full();
  auto now = open_local_index(local_index_path(dir.path()));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->query_one("SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file'")->int64(0),
            static_cast<int64_t>(files.size() + 1));
  EXPECT_EQ(now->query_one("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'other'")->int64(0), 1);
  EXPECT_EQ(now->query_one("SELECT sha256 FROM memory_units WHERE file_path LIKE '%/other.rs'")->text(0), "h2");
  for (auto& e : fs::directory_iterator(dir / ".tavrin"))
    EXPECT_EQ(e.path().filename().string().find(".build-"), std::string::npos) << e.path();
}

TEST(BulkIndexer, BuildFilesOfKilledRunsAreRemoved) {
  TempDir dir;
  fs::create_directories(dir / ".tavrin");
  write_text(dir / "a.rs", "fn a() {}\n");
  const fs::path index = local_index_path(dir.path());
  auto named = [&](const std::string& pid) {
    fs::path p = index;
    p += ".build-" + pid + ".tmp";
    return p;
  };
  // A pid above the kernel's maximum never runs; pid 1 always does.
  write_text(named("4194305"), "left by a killed run");
  write_text(named(std::to_string(getpid())), "left by this process");
  write_text(named("1"), "a build still running");
  ASSERT_TRUE(build_local_index(dir.path(), {dir / "a.rs"}));
  EXPECT_FALSE(fs::exists(named("4194305")));
  EXPECT_FALSE(fs::exists(named(std::to_string(getpid()))));
  EXPECT_TRUE(fs::exists(named("1")));
  EXPECT_TRUE(fs::exists(index));

  // Writing into an existing index clears them too, the full-text ones included.
  write_text(named("4194305-fts"), "left by a killed run");
  write_text(named("4194306"), "left by another killed run");
  auto pool = open_local_index(index);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(index_files(*pool, {dir / "a.rs"}));
  EXPECT_FALSE(fs::exists(named("4194305-fts")));
  EXPECT_FALSE(fs::exists(named("4194306")));
  EXPECT_TRUE(fs::exists(named("1")));
}

TEST(BulkIndexer, ExistingIndexIsWrittenInShortTransactions) {
  TempDir dir;
  auto files = project_of(dir, many_files_tree);
  auto pool = apply_local_schema(dir.path());
  ASSERT_TRUE(pool);

  // Between batches the write lock is free: another connection gets it at once.
  DatabaseOptions no_wait;
  no_wait.busy_timeout = std::chrono::milliseconds(0);
  auto other = Connection::open(local_index_path(dir.path()), no_wait);
  ASSERT_TRUE(other);
  size_t writes_between = 0;
  BulkIndexOptions options;
  options.batch_files = 16;
  options.progress = [&](size_t done, size_t) {
    if (done % 16 != 0) return;
    auto begun = other->exec("BEGIN IMMEDIATE");
    ASSERT_TRUE(begun) << "after " << done << " files: " << begun.error().full();
    ASSERT_TRUE(other->execute("INSERT INTO loop_events (id, pattern, count, first_seen, last_seen) "
                               "VALUES (?1, 'p', 1, 't', 't')",
                               new_uuid_v4()));
    ASSERT_TRUE(other->exec("COMMIT"));
    ++writes_between;
  };
  auto stats = index_files(*pool, files, options);
  ASSERT_TRUE(stats) << stats.error().full();
  EXPECT_EQ(writes_between, files.size() / 16);
  EXPECT_EQ(pool->query_one("SELECT COUNT(*) FROM loop_events")->int64(0),
            static_cast<int64_t>(writes_between));
}

// ------------------------------------------------------------------ index in use replaced

// Every row the query gives from the project's index, all columns as text, in the
// query's order.
std::vector<std::string> rows_of(const fs::path& root, Sql sql) {
  auto rows = test::query_rows(local_index_path(root), sql);
  EXPECT_TRUE(rows) << rows.error().full();
  return rows ? std::move(*rows) : std::vector<std::string>{};
}

// Leaves out of an index's content the units stored under no file or under `path`
// (their keys and hits).
IndexContent without(IndexContent c, const std::string& path) {
  auto extra = [&](const std::string& key) {
    return key.starts_with("git_commit|") || key.find("|" + path + "|") != std::string::npos;
  };
  std::erase_if(c.units, extra);
  for (auto& hit : c.hits) std::erase_if(hit, extra);
  return c;
}

// A second index of the same files over an index in use: the same units (new ids
// and times), and what the old one alone held kept as it was, row for row: the
// commits, the loop events, a file indexed beside the run. A file gone from the
// tree is left behind, and the full-text index matches the units.
TEST(IndexSwap, KeepsWhatTheIndexInUseAloneHolds) {
  TempDir dir;
  const auto files = project_of(dir, mixed_tree);
  ASSERT_TRUE(build_local_index(dir.path(), files));
  const IndexContent first = content_of(dir.path());
  const auto first_ids = rows_of(dir.path(), "SELECT id FROM memory_units ORDER BY id");
  {
    auto pool = open_local_index(local_index_path(dir.path()));
    ASSERT_TRUE(pool);
    ASSERT_TRUE(store_commit_unit(*pool, prepare_commit_unit("0123456789abcdef0123456789abcdef01234567",
                                                             "Ann", "Kept commit summary")));
    ASSERT_TRUE(pool->execute("INSERT INTO loop_events (id, pattern, count, first_seen, last_seen, "
                              "terminated) VALUES ('loop-1', 'src/x.rs', 7, 't1', 't2', 1)"));
    write_text(dir / "late.rs", "/// Came late.\nfn late_comer() {}\n");
    ASSERT_TRUE(index_file(*pool, dir / "late.rs", *hash_file(dir / "late.rs"),
                           extract_symbols(dir / "late.rs")));
    write_text(dir / "gone.rs", "fn gone_fn() {}\n");
    ASSERT_TRUE(index_file(*pool, dir / "gone.rs", "h", extract_symbols(dir / "gone.rs")));
    fs::remove(dir / "gone.rs");
  }
  auto kept = [&] {
    return std::tuple(rows_of(dir.path(), "SELECT * FROM memory_units WHERE file_path IS NULL ORDER BY id"),
                      rows_of(dir.path(), "SELECT * FROM loop_events ORDER BY id"),
                      rows_of(dir.path(), "SELECT * FROM memory_units WHERE file_path LIKE '%/late.rs' "
                                          "ORDER BY id"));
  };
  const auto before = kept();
  ASSERT_EQ(std::get<0>(before).size(), 1u);
  ASSERT_EQ(std::get<2>(before).size(), 2u);

  auto again = build_local_index(dir.path(), files);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(again->removed, 1u);
  EXPECT_EQ(kept(), before);
  const IndexContent now = content_of(dir.path());
  EXPECT_EQ(without(now, (dir / "late.rs").string()), first);
  auto pool = DatabasePool::open(local_index_path(dir.path()), {.mode = OpenMode::ReadOnly});
  auto hits = [&](const std::string& q) {
    return pool->query_one("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH ?1", q)->int64(0);
  };
  EXPECT_EQ(hits("late_comer"), 2);  // the file's text and its symbol
  EXPECT_EQ(hits("Kept"), 1);
  EXPECT_EQ(hits("gone_fn"), 0);
  EXPECT_EQ(pool->query_one("SELECT COUNT(*) FROM memory_units WHERE file_path LIKE '%/gone.rs'")->int64(0), 0);
  // Every unit of the files indexed again is new.
  std::vector<std::string> common;
  const auto now_ids = rows_of(dir.path(), "SELECT id FROM memory_units WHERE file_path IS NOT NULL "
                                           "AND file_path NOT LIKE '%/late.rs' ORDER BY id");
  std::set_intersection(first_ids.begin(), first_ids.end(), now_ids.begin(), now_ids.end(),
                        std::back_inserter(common));
  EXPECT_TRUE(common.empty()) << common.front();
}

// A writer that holds the index's write lock when the new index is to take its
// place (longer than SQLite's busy timeout): the swap waits for it, and what it
// committed is kept.
TEST(IndexSwap, WaitsForAWriterAndKeepsWhatItWrote) {
  TempDir dir;
  const auto files = project_of(dir, mixed_tree);
  ASSERT_TRUE(build_local_index(dir.path(), files));
  auto writer = Connection::open(local_index_path(dir.path()));
  ASSERT_TRUE(writer && writer->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer->execute(
      "INSERT INTO memory_units (id, unit_type, symbol_name, language, content, sha256, created_at, "
      "updated_at) VALUES ('c1', 'git_commit', 'Written under the lock', 'git', 'commit c1', 'c1', "
      "'t', 't')"));
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(writer->exec("COMMIT"));
  });
  auto again = build_local_index(dir.path(), files);
  committer.join();
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(rows_of(dir.path(), "SELECT id, symbol_name FROM memory_units WHERE file_path IS NULL"),
            std::vector<std::string>{"'c1'|'Written under the lock'|"});
  EXPECT_EQ(rows_of(dir.path(), "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'lock'"),
            std::vector<std::string>{"'1'|"});
}

// A build that fails leaves the index in use byte for byte as it was, and no build
// file behind. Here the full-text build file cannot be made: a folder holds its name.
TEST(IndexSwap, AFailedBuildLeavesTheIndexAsItWas) {
  TempDir dir;
  const auto files = project_of(dir, mixed_tree);
  ASSERT_TRUE(build_local_index(dir.path(), files));
  const fs::path index = local_index_path(dir.path());
  const std::string bytes = test::read_text(index);
  fs::path blocked = index;
  blocked += ".build-" + std::to_string(getpid()) + "-fts.tmp";
  write_text(blocked / "in the way", "");

  auto again = build_local_index(dir.path(), files);
  ASSERT_FALSE(again);
  EXPECT_TRUE(test::read_text(index) == bytes);
  fs::path built = index;
  built += ".build-" + std::to_string(getpid()) + ".tmp";
  EXPECT_FALSE(fs::exists(built));
  // The index is whole and in use as before.
  auto opened = open_index_to_replace(dir.path());
  ASSERT_TRUE(opened) << opened.error().full();
  std::optional<DatabasePool> current = *opened;
  fs::remove_all(blocked);
  auto built_again = build_local_index_aside(dir.path(), files);
  ASSERT_TRUE(built_again) << built_again.error().full();
  auto placed = put_index_in_place(*built_again, dir.path(), current);
  ASSERT_TRUE(placed) << placed.error().full();
  EXPECT_FALSE(current.has_value());
  EXPECT_EQ(content_of(dir.path()).units.size(), built_again->stats.files + built_again->stats.symbols);
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The index in use as a viewer may leave it: in its own journal mode and page size,
// its connection held open across a second run, with a write of its own (in
// write-ahead-log mode not checkpointed: it lives in the log alone).
struct IndexInUse {
  const char* name;
  bool write_ahead_log;
  int64_t page_size;
};

const IndexInUse kIndexesInUse[] = {
    {"rollback journal", false, 4096},
    {"write-ahead log", true, 4096},
    {"write-ahead log of 8 KiB pages", true, 8192},
};

// The new index comes into the file in use, which stays the same file in its own
// journal mode and page size: the held connection reads the new units and its own
// write, and the file SQLite opens afresh is whole.
TEST(IndexSwap, TheIndexInUseStaysTheSameFileInItsJournalModeAndPageSize) {
  for (const IndexInUse& c : kIndexesInUse) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(build_local_index(dir.path(), project_of(dir, mixed_tree)));
    const fs::path index = local_index_path(dir.path());
    auto viewer = Connection::open(index, {.mode = OpenMode::ReadWrite});
    ASSERT_TRUE(viewer) << viewer.error().full();
    if (c.page_size == 8192) {
      ASSERT_TRUE(viewer->exec("PRAGMA page_size = 8192; VACUUM;"));
    }
    if (c.write_ahead_log) {
      ASSERT_TRUE(viewer->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"));
    }
    ASSERT_TRUE(viewer->exec("INSERT INTO loop_events (id, pattern, count, first_seen, last_seen) "
                             "VALUES ('viewer', 'p', 1, 't', 't')"));
    const ino_t inode = inode_of(index);
    write_text(dir / "added.rs", "/// Added.\nfn added_later() {}\n");

    auto again = build_local_index(dir.path(), files_under(dir.path()));
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(inode_of(index), inode);
    EXPECT_EQ(viewer->query_one("SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'added_later'")
                  ->int64(0),
              2);
    EXPECT_EQ(viewer->query_one("SELECT COUNT(*) FROM loop_events WHERE id = 'viewer'")->int64(0), 1);
    auto fresh = Connection::open(index, {.mode = OpenMode::ReadOnly});
    ASSERT_TRUE(fresh) << fresh.error().full();
    EXPECT_EQ(fresh->query_one("PRAGMA journal_mode")->text(0), c.write_ahead_log ? "wal" : "delete");
    EXPECT_EQ(fresh->query_one("PRAGMA page_size")->int64(0), c.page_size);
    EXPECT_EQ(fresh->query_one("SELECT COUNT(*) FROM memory_units")->int64(0),
              static_cast<int64_t>(again->files + again->symbols));
    EXPECT_EQ(content_of(dir.path()).units.size(), again->files + again->symbols);  // its checks
  }
}

// Another writer's commit in the moment between the read of what stays (its write
// lock let go) and the copy's lock: it is seen, what stays is read again, and the
// commit is kept. Here it is made by a hook that runs when the swap's read ends.
TEST(IndexSwap, ACommitBetweenTheReadOfWhatStaysAndTheCopyIsKept) {
  TempDir dir;
  const auto files = project_of(dir, mixed_tree);
  ASSERT_TRUE(build_local_index(dir.path(), files));
  auto built = build_local_index_aside(dir.path(), files);
  ASSERT_TRUE(built) << built.error().full();
  auto opened = open_index_to_replace(dir.path());
  ASSERT_TRUE(opened) << opened.error().full();
  std::optional<DatabasePool> current = *opened;
  auto other = open_local_index(local_index_path(dir.path()));
  ASSERT_TRUE(other);

  struct Hook {
    DatabasePool* other;
    bool wrote = false;
  } hook{&*other};
  auto after_commit = [](unsigned, void* context, void* statement, void*) -> int {
    auto* h = static_cast<Hook*>(context);
    if (h->wrote || std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) != "COMMIT")
      return 0;
    h->wrote = true;
    EXPECT_TRUE(store_commit_unit(*h->other, prepare_commit_unit("89abcdef0123456789abcdef0123456789abcdef",
                                                                 "Ann", "Committed between the locks")));
    return 0;
  };
  {
    auto conn = current->acquire();  // the pool's one connection: the swap's
    ASSERT_TRUE(conn);
    sqlite3_trace_v2((**conn).handle(), SQLITE_TRACE_PROFILE, after_commit, &hook);
  }
  auto placed = put_index_in_place(*built, dir.path(), current);
  ASSERT_TRUE(placed) << placed.error().full();
  EXPECT_TRUE(hook.wrote);
  EXPECT_EQ(rows_of(dir.path(), "SELECT symbol_name FROM memory_units WHERE file_path IS NULL"),
            std::vector<std::string>{"'Committed between the locks'|"});
  EXPECT_EQ(rows_of(dir.path(), "SELECT COUNT(*) FROM memory_fts WHERE memory_fts MATCH 'locks'"),
            std::vector<std::string>{"'1'|"});
  EXPECT_EQ(content_of(dir.path()).units.size(), built->stats.files + built->stats.symbols + 1);
}

// The journal of a removed index, left at its name by a writer killed midway, is
// SQLite's to judge, never played into the new index: with it there, the new index
// comes in through SQLite (which finds it stale beside a new, empty file), not by a
// rename that would put the new file beside it.
TEST(IndexSwap, AJournalLeftWhereTheIndexWasRemovedIsNeverPlayedIntoTheNewOne) {
  TempDir dir;
  const auto files = project_of(dir, many_files_tree);
  ASSERT_TRUE(build_local_index(dir.path(), files));
  const fs::path index = local_index_path(dir.path());
  const fs::path journal = sqlite_side_file(index, "-journal");
  std::string left_behind;
  {
    // With a tiny cache the writer's changes spill into the file, the pages they
    // replace synced into its journal: the journal a kill leaves.
    auto writer = Connection::open(index, {.mode = OpenMode::ReadWrite});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->exec("PRAGMA cache_size = 8; BEGIN IMMEDIATE; DELETE FROM memory_fts_data;"));
    left_behind = test::read_text(journal);
    ASSERT_TRUE(writer->exec("ROLLBACK"));
  }
  ASSERT_GT(left_behind.size(), 8u * 4096);
  fs::remove(index);
  write_text(journal, left_behind);

  auto again = build_local_index(dir.path(), files);
  ASSERT_TRUE(again) << again.error().full();
  auto conn = Connection::open(index, {.mode = OpenMode::ReadOnly});
  ASSERT_TRUE(conn) << conn.error().full();
  auto check = conn->query_one("PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error().full();
  EXPECT_EQ(check->text(0), "ok");
  EXPECT_EQ(conn->query_one("SELECT COUNT(*) FROM memory_units")->int64(0),
            static_cast<int64_t>(again->files + again->symbols));
  EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
}  // namespace tavrin::store
