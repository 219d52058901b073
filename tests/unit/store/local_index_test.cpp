#include "store/local_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

Symbol make_symbol(std::string name, SymbolKind kind, std::string signature, std::string doc = {},
                   std::string language = "rust") {
  Symbol s;
  s.name = std::move(name);
  s.kind = kind;
  s.signature = std::move(signature);
  s.doc = std::move(doc);
  s.language = std::move(language);
  s.start_line = 1;
  s.end_line = 2;
  return s;
}

class LocalIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / ".tavrin");
    auto opened = apply_local_schema(root());
    ASSERT_TRUE(opened) << opened.error().full();
    pool_.emplace(std::move(*opened));
  }

  const fs::path& root() const { return dir_.path(); }
  DatabasePool& pool() { return *pool_; }

  fs::path write(const std::string& name, const std::string& text) {
    auto path = root() / name;
    fs::create_directories(path.parent_path());
    write_text(path, text);
    return path;
  }

  void index(const fs::path& path, const std::vector<Symbol>& symbols = {},
             std::string_view hash = "h") {
    auto done = index_file(pool(), path, hash, symbols);
    ASSERT_TRUE(done) << done.error().full();
  }

  std::vector<MemoryUnit> units(const fs::path& path) {
    auto rows = pool().query("SELECT * FROM memory_units WHERE file_path = ?1 ORDER BY rowid",
                             file_path_text(path));
    EXPECT_TRUE(rows) << rows.error().full();
    std::vector<MemoryUnit> out;
    if (rows)
      for (const Row& r : *rows) out.push_back(memory_unit_from_row(r));
    return out;
  }

  // The ids of the units whose indexed text matches the FTS query, as searches join them.
  std::vector<std::string> fts_ids(const char* query) {
    auto rows = pool().query(
        "SELECT u.id FROM memory_fts f JOIN memory_units u ON u.id = f.id "
        "WHERE memory_fts MATCH ?1 ORDER BY rank",
        std::string(query));
    EXPECT_TRUE(rows) << rows.error().full();
    std::vector<std::string> ids;
    if (rows)
      for (const Row& r : *rows) ids.push_back(r.text(0));
    return ids;
  }

  void expect_consistent() {
    auto check = pool().query_one("PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error().full();
    EXPECT_EQ(check->text(0), "ok");
    auto fts = pool().execute("INSERT INTO memory_fts(memory_fts, rank) VALUES('integrity-check', 1)");
    EXPECT_TRUE(fts) << fts.error().full();
  }

  TempDir dir_;
  std::optional<DatabasePool> pool_;
};

TEST(LocalIndexOpen, CreatesAnEmptyFileButNeverItsFolder) {
  TempDir dir;
  fs::create_directories(dir / ".tavrin");
  auto pool = open_local_index(local_index_path(dir.path()));
  ASSERT_TRUE(pool) << pool.error().full();
  EXPECT_TRUE(fs::exists(dir / ".tavrin" / "index.sqlite"));
  EXPECT_EQ(pool->query_one("SELECT COUNT(*) FROM sqlite_master")->int64(0), 0);
  EXPECT_EQ(pool->query_one("PRAGMA busy_timeout")->int64(0), 1500);
  EXPECT_EQ(pool->query_one("PRAGMA foreign_keys")->int64(0), 1);

  auto missing = (dir / "elsewhere" / ".tavrin" / "index.sqlite");
  auto failed = open_local_index(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Cannot open local DB: " + missing.string());
  ASSERT_EQ(failed.error().chain().size(), 2u);
  EXPECT_EQ(failed.error().chain()[1], "unable to open database file");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_F(LocalIndexTest, SchemaHasTheDeclaredObjectsAndColumns) {
  auto objects = pool().query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                              "AND name NOT LIKE 'memory_fts_%' ORDER BY type, name");
  ASSERT_TRUE(objects);
  std::vector<std::string> names;
  for (const Row& r : *objects) names.push_back(r.text(0) + " " + r.text(1));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "index idx_memory_file_path", "index idx_memory_symbol_name",
                       "index idx_memory_type", "index idx_memory_updated", "table loop_events",
                       "table memory_fts",
                       "table memory_units", "trigger memory_units_ad", "trigger memory_units_ai",
                       "trigger memory_units_au"}));

  auto columns = [&](const char* table) {
    std::vector<std::string> out;
    auto rows = table == std::string("memory_units") ? pool().query("PRAGMA table_info(memory_units)")
                                                     : pool().query("PRAGMA table_info(loop_events)");
    for (const Row& r : *rows) out.push_back(r.text("name"));
    return out;
  };
  EXPECT_EQ(columns("memory_units"),
            (std::vector<std::string>{"id", "project_id", "unit_type", "file_path", "symbol_name",
                                      "symbol_type", "language", "content", "semantic_intent",
                                      "sha256", "created_at", "updated_at"}));
  EXPECT_EQ(columns("loop_events"),
            (std::vector<std::string>{"id", "project_id", "pattern", "count", "first_seen",
                                      "last_seen", "terminated"}));
}

TEST_F(LocalIndexTest, ApplyingTheSchemaAgainKeepsEverything) {
  index(write("src/lib.rs", "fn keep() {}"), {make_symbol("keep", SymbolKind::Function, "fn keep() {}")});
  auto again = apply_local_schema(root());
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(units(root() / "src/lib.rs").size(), 2u);
  EXPECT_EQ(fts_ids("keep").size(), 2u);
}

TEST_F(LocalIndexTest, FileAndSymbolUnitsCarryTheirColumns) {
  auto path = write("web/app.tsx", "export function render() {}\nclass Widget {}\n");
  index(path,
        {make_symbol("render", SymbolKind::Function, "export function render() {}",
                     "Draws the page.", "typescript"),
         make_symbol("Widget", SymbolKind::Class, "class Widget {}", "", "typescript")},
        "abc123");
  auto got = units(path);
  ASSERT_EQ(got.size(), 3u);

  const MemoryUnit& file = got[0];
  EXPECT_EQ(file.unit_type, "file");
  EXPECT_EQ(file.project_id, "");
  EXPECT_EQ(file.file_path, file_path_text(path));
  EXPECT_EQ(file.language, "tsx");
  EXPECT_EQ(file.content, "export function render() {}\nclass Widget {}\n");
  EXPECT_EQ(file.symbol_name, std::nullopt);
  EXPECT_EQ(file.symbol_type, std::nullopt);
  EXPECT_EQ(file.semantic_intent, std::nullopt);
  EXPECT_EQ(file.id.size(), 36u);
  EXPECT_TRUE(file.created_at.ends_with("+00:00")) << file.created_at;

  const MemoryUnit& render = got[1];
  EXPECT_EQ(render.unit_type, "function");
  EXPECT_EQ(render.symbol_type, "function");
  EXPECT_EQ(render.symbol_name, "render");
  EXPECT_EQ(render.language, "typescript");
  EXPECT_EQ(render.content, "export function render() {}");
  EXPECT_EQ(render.semantic_intent, "Draws the page.");
  EXPECT_EQ(got[2].unit_type, "class");
  EXPECT_EQ(got[2].semantic_intent, "");  // no doc comment: empty text, not NULL

  for (const MemoryUnit& u : got) {
    EXPECT_EQ(u.sha256, "abc123");
    EXPECT_EQ(u.created_at, file.created_at);
    EXPECT_EQ(u.updated_at, u.created_at);
  }
  EXPECT_NE(got[0].id, got[1].id);
}

TEST_F(LocalIndexTest, UnknownExtensionAndUnreadableFiles) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: the file does not exist
    std::string language;
  };
  std::vector<Case> cases = {
      {"notes.xyz", std::string("plain words"), "unknown"},
      {"logo.rs", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10), "rust"},
      {"gone.py", std::nullopt, "python"},
  };
  for (const auto& c : cases) {
    auto path = root() / c.name;
    if (c.bytes) write_text(path, *c.bytes);
    index(path, {}, "hash-" + c.name);
    auto got = units(path);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].language, c.language) << c.name;
    EXPECT_EQ(got[0].sha256, "hash-" + c.name) << c.name;
    EXPECT_EQ(got[0].content, c.name == "notes.xyz" ? "plain words" : "") << c.name;
  }
}

TEST_F(LocalIndexTest, ContentIsCutToItsFirst8192Characters) {
  std::string e_acute = "\xc3\xa9";
  std::string multi;
  for (int i = 0; i < 8200; ++i) multi += e_acute;
  struct Case {
    std::string text;
    std::string expected;
  };
  std::vector<Case> cases = {
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8192, 'a') + "b", std::string(8192, 'a')},
      {multi, multi.substr(0, 8192 * 2)},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = write("f" + std::to_string(n++) + ".txt", c.text);
    index(path);
    auto got = units(path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content, c.expected) << n;
  }
}

TEST_F(LocalIndexTest, SecretsAreRedactedBeforeStorageAndBeforeTheCut) {
  // The key block begins before the 8192nd character and ends after it: cutting
  // first would keep its first half in the clear.
  std::string filler(8100, 'x');
  std::string key_body(400, 'Q');
  auto path = write("src/config.rs",
                    filler + "\n-----BEGIN RSA PRIVATE KEY-----\n" + key_body +
                        "\n-----END RSA PRIVATE KEY-----\nlet password = \"hunter22topsecret\";\n");
  index(path, {make_symbol("connect", SymbolKind::Function,
                           "fn connect() { let api_key = \"sk-live-abcdef\"; }",
                           "Uses postgres://admin:pa55word@db.local/app")});
  auto got = units(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content, filler + "\n[PRIVATE_KEY_REDACTED]\nlet password = \"[SECRET_REDACTED]\";\n");
  EXPECT_EQ(got[1].content, "fn connect() { let api_key = \"[SECRET_REDACTED]\"; }");
  EXPECT_EQ(got[1].semantic_intent, "Uses postgres://[USER]:[PASSWORD_REDACTED]@db.local/app");

  for (const char* secret : {"hunter22topsecret", "pa55word", "admin"})
    EXPECT_TRUE(fts_ids(secret).empty()) << secret;
  EXPECT_EQ(fts_ids("PRIVATE_KEY_REDACTED").size(), 1u);
}

// Of a file longer than the window its unit's text is cut from, the window is masked
// as a text that goes on: a key block that begins in the kept characters and ends
// past the window is masked from its BEGIN line on, and no key line is kept. A file
// that ends within the window is masked as it is.
TEST_F(LocalIndexTest, AFileUnitsWindowIsMaskedAsATextThatGoesOn) {
  std::string key_lines;
  while (key_lines.size() < kLargeFileWindowBytes) key_lines += "MIIEpAIBAAKCAQEA7xQ2Lm9Kd4Rt6Yb1Nm3Hs5Fg0Jx2Ae9Zq7Wc2Lp9Xv4Q\n";
  const std::string head = std::string(8000, 'x') + "\n";
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\n" + key_lines + "-----END RSA PRIVATE KEY-----\n";
  for (const std::string& tail : {std::string(), std::string(5 << 20, 'y')}) {
    const std::string text = head + key + tail;
    const PreparedFile file = prepare_file_units("src/key.txt", std::string_view(text), "h", {});
    EXPECT_EQ(file.content, head + "[PRIVATE_KEY_REDACTED]") << tail.size();
  }
  // Whole within the window, a BEGIN line without its END line is no key block.
  const std::string mention = "docs: a key starts with -----BEGIN RSA PRIVATE KEY----- and a line feed\n";
  EXPECT_EQ(prepare_file_units("src/doc.md", std::string_view(mention), "h", {}).content, mention);
}

// Units are masked where they are prepared, whichever writer stores them: a
// symbol's name as well as its texts, and a commit's content as one text.
TEST_F(LocalIndexTest, EveryPreparedUnitIsMaskedWhole) {
  const std::string token = "gh" "p_" + std::string("Zq7Wc2Lp9Xv4Rt6Yb1Nm3Kd8Hs5Fg0Jx2Ae9");
  const PreparedFile file = prepare_file_units(
      "src/t.py", std::string_view("x = 1\n"), "hash",
      {make_symbol(token, SymbolKind::Constant, "TOKEN = '" + token + "'", "see " + token)});
  ASSERT_EQ(file.symbols.size(), 1u);
  EXPECT_EQ(file.symbols[0].name, "[GITHUB_TOKEN_REDACTED]");
  EXPECT_EQ(file.symbols[0].signature, "TOKEN = '[GITHUB_TOKEN_REDACTED]'");
  EXPECT_EQ(file.symbols[0].doc, "see [GITHUB_TOKEN_REDACTED]");

  const PreparedCommit commit = prepare_commit_unit("0a1b2c", token, "wombat release");
  EXPECT_EQ(commit.commit_id, "0a1b2c");
  EXPECT_EQ(commit.summary, "wombat release");
  EXPECT_EQ(commit.content, "commit 0a1b2c\nAuthor: [GITHUB_TOKEN_REDACTED]\n\nwombat release");
  ASSERT_TRUE(store_commit_unit(*pool_, commit));
  EXPECT_EQ(fts_ids("wombat").size(), 1u);
  EXPECT_TRUE(fts_ids("Zq7Wc2Lp9Xv4Rt6Yb1Nm3Kd8Hs5Fg0Jx2Ae9").empty());
  // The content is masked as one text, not author and summary apart: a key at the
  // end of one and its value at the start of the other are one secret. Only the value
  // is replaced, so the content keeps its lines.
  EXPECT_EQ(prepare_commit_unit("0a1b2c", "DB_PASSWORD", "= \"Hx7Qw2Lp9Zr4\"").content,
            "commit 0a1b2c\nAuthor: DB_PASSWORD\n\n= \"[SECRET_REDACTED]\"");
}

TEST_F(LocalIndexTest, ReindexingReplacesAllUnitsOfThePath) {
  auto path = write("src/a.rs", "fn alpha() {}\nfn beta() {}\n");
  index(path, {make_symbol("alpha", SymbolKind::Function, "fn alpha() {}"),
               make_symbol("beta", SymbolKind::Function, "fn beta() {}")});
  auto other = write("src/b.rs", "fn alpha_user() {}");
  index(other);
  auto before = units(path);
  ASSERT_EQ(before.size(), 3u);

  write_text(path, "fn gamma() {}\n");
  index(path, {make_symbol("gamma", SymbolKind::Function, "fn gamma() {}")}, "h2");
  auto after = units(path);
  ASSERT_EQ(after.size(), 2u);
  for (const auto& old : before)
    for (const auto& now : after) EXPECT_NE(old.id, now.id);
  EXPECT_EQ(after[1].symbol_name, "gamma");
  EXPECT_EQ(units(other).size(), 1u);  // other paths untouched

  // The same file under another path text is a different key.
  index(fs::relative(path, fs::current_path()));
  EXPECT_EQ(units(path).size(), 2u);
}

TEST_F(LocalIndexTest, FullTextSearchFollowsInsertReplaceAndDelete) {
  auto path = write("src/search.rs", "fn zebracorn() {}\n");
  index(path, {make_symbol("zebracorn", SymbolKind::Function, "fn zebracorn() {}")});
  EXPECT_EQ(fts_ids("zebracorn").size(), 2u);

  write_text(path, "fn quokkafish() {}\n");
  index(path, {make_symbol("quokkafish", SymbolKind::Function, "fn quokkafish() {}")});
  EXPECT_TRUE(fts_ids("zebracorn").empty());
  auto found = fts_ids("quokkafish");
  ASSERT_EQ(found.size(), 2u);
  auto ids = units(path);
  EXPECT_TRUE(std::find(found.begin(), found.end(), ids[0].id) != found.end());

  // Column filters see the right columns after the triggers.
  EXPECT_EQ(fts_ids("symbol_name:quokkafish").size(), 1u);
  EXPECT_EQ(fts_ids("symbol_type:function").size(), 1u);

  ASSERT_TRUE(pool().execute("DELETE FROM memory_units WHERE file_path = ?1", file_path_text(path)));
  EXPECT_TRUE(fts_ids("quokkafish").empty());
  expect_consistent();
}

// A full-text table lost beside stored units is made again with their text in it,
// by whoever applies the schema next (here a server's shared index), and stays
// consistent as the units change.
TEST_F(LocalIndexTest, ALostFullTextTableIsRefilledFromTheUnits) {
  auto path = write("src/lost.rs", "fn marmotwing() {}\n");
  index(path, {make_symbol("marmotwing", SymbolKind::Function, "fn marmotwing() {}")});
  ASSERT_TRUE(pool().exec("DROP TABLE memory_fts"));

  SharedLocalIndex shared(root());
  auto conn = shared.acquire(SharedLocalIndex::SchemaUse::Apply);
  ASSERT_TRUE(conn) << conn.error().full();
  EXPECT_EQ(fts_ids("marmotwing").size(), 2u);
  index(path, {});
  EXPECT_EQ(fts_ids("marmotwing").size(), 1u);
  expect_consistent();
}

TEST_F(LocalIndexTest, ThousandsOfReplacementsKeepTheIndexConsistent) {
  // Speed only (one connection in use): the checks below are about the FTS bookkeeping.
  ASSERT_TRUE(pool().exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;"));
  std::mt19937 rng(7);
  std::vector<fs::path> files;
  for (int f = 0; f < 40; ++f) files.push_back(write("src/m" + std::to_string(f) + ".rs", ""));
  std::map<fs::path, size_t> expected_symbols;
  for (int round = 0; round < 2000; ++round) {
    const fs::path& path = files[rng() % files.size()];
    if (round % 10 == 0) write_text(path, "fn word" + std::to_string(round) + "() {}\n");
    std::vector<Symbol> symbols;
    size_t count = rng() % 4;
    for (size_t s = 0; s < count; ++s)
      symbols.push_back(make_symbol("sym" + std::to_string(round) + "_" + std::to_string(s),
                                    SymbolKind::Function, "fn x() {}"));
    index(path, symbols, std::to_string(round));
    expected_symbols[path] = count;
  }
  expect_consistent();
  size_t total = 0;
  for (const auto& [path, count] : expected_symbols) {
    EXPECT_EQ(units(path).size(), count + 1);
    total += count + 1;
  }
  EXPECT_EQ(pool().query_one("SELECT COUNT(*) FROM memory_units")->int64(0),
            static_cast<int64_t>(total));
  EXPECT_EQ(pool().query_one("SELECT COUNT(*) FROM memory_fts")->int64(0),
            static_cast<int64_t>(total));
  ASSERT_TRUE(rebuild_fts(pool()));
  expect_consistent();
}

TEST_F(LocalIndexTest, AFailedInsertLeavesThePreviousUnitsIntact) {
  auto path = write("src/lib.rs", "fn stable() {}\n");
  index(path, {make_symbol("stable", SymbolKind::Function, "fn stable() {}")}, "old");
  auto before = units(path);

  ASSERT_TRUE(pool().exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON memory_units WHEN NEW.symbol_name = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;"));
  write_text(path, "fn fresh() {}\nfn boom() {}\n");
  auto failed = index_file(pool(), path, "new",
                           {make_symbol("fresh", SymbolKind::Function, "fn fresh() {}"),
                            make_symbol("boom", SymbolKind::Function, "fn boom() {}")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "forced failure");
  EXPECT_EQ(units(path), before);
  EXPECT_EQ(fts_ids("stable").size(), 2u);
  EXPECT_TRUE(fts_ids("fresh").empty());
  expect_consistent();
}

TEST_F(LocalIndexTest, RunsInsideACallersBatchTransaction) {
  auto a = write("a.rs", "fn a_first() {}");
  auto b = write("b.rs", "fn b_first() {}");
  auto c = write("c.rs", "fn c_first() {}");
  index(b, {make_symbol("b_first", SymbolKind::Function, "fn b_first() {}")});
  auto b_before = units(b);
  ASSERT_TRUE(pool().exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON memory_units WHEN NEW.symbol_name = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;"));

  auto batch = pool().transaction([&](Connection& conn) -> Result<void> {
    EXPECT_TRUE(index_file(conn, a, "ha", {}));
    auto bad = index_file(conn, b, "hb", {make_symbol("boom", SymbolKind::Function, "fn boom()")});
    EXPECT_FALSE(bad);
    EXPECT_TRUE(conn.in_transaction());  // the batch goes on
    EXPECT_TRUE(index_file(conn, c, "hc", {}));
    return {};
  });
  ASSERT_TRUE(batch) << batch.error().full();
  EXPECT_EQ(units(a).size(), 1u);
  EXPECT_EQ(units(b), b_before);
  EXPECT_EQ(units(c).size(), 1u);
  expect_consistent();
}

TEST_F(LocalIndexTest, StoredHashAndPathTextOfNonUnicodeNames) {
  auto path = write("src/x.rs", "fn x() {}");
  auto none = stored_file_hash(pool(), path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  index(path, {make_symbol("x", SymbolKind::Function, "fn x() {}")}, "deadbeef");
  EXPECT_EQ(*stored_file_hash(pool(), path), "deadbeef");

  fs::path odd = root() / std::string("bad\xff name.rs");
  write_text(odd, "fn odd() {}");
  index(odd);
  EXPECT_EQ(file_path_text(odd), (root() / "bad\xef\xbf\xbd name.rs").string());
  EXPECT_EQ(units(odd).size(), 1u);
}

TEST(LocalIndexOldLayout, IsRebuiltKeepingLoopEvents) {
  TempDir dir;
  fs::create_directories(dir / ".tavrin");
  {
    auto old = DatabasePool::open(local_index_path(dir.path()));
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec(
        "CREATE TABLE memory_units (id TEXT PRIMARY KEY, path TEXT, content TEXT);"
        "INSERT INTO memory_units VALUES ('u1', 'src/a.rs', 'old text');"
        "CREATE VIRTUAL TABLE memory_fts USING fts5(id UNINDEXED, content);"
        "INSERT INTO memory_fts VALUES ('u1', 'old text');"
        "CREATE TABLE loop_events (id TEXT PRIMARY KEY, project_id TEXT NOT NULL DEFAULT '',"
        " pattern TEXT NOT NULL, count INTEGER NOT NULL, first_seen TEXT NOT NULL,"
        " last_seen TEXT NOT NULL, terminated INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO loop_events (id, pattern, count, first_seen, last_seen)"
        " VALUES ('e1', 'src/a.rs', 6, 't1', 't2');"));
  }
  auto pool = apply_local_schema(dir.path());
  ASSERT_TRUE(pool) << pool.error().full();
  EXPECT_EQ(pool->query_one("SELECT COUNT(*) FROM memory_units")->int64(0), 0);
  EXPECT_EQ(pool->query_one("SELECT pattern FROM loop_events WHERE id = 'e1'")->text(0), "src/a.rs");
  auto cols = pool->query("PRAGMA table_info(memory_units)");
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->size(), 12u);

  auto file = dir / "src" / "a.rs";
  fs::create_directories(file.parent_path());
  test::write_text(file, "fn renewed() {}");
  ASSERT_TRUE(index_file(*pool, file, "h", {}));
  EXPECT_EQ(pool->query("SELECT id FROM memory_fts WHERE memory_fts MATCH 'renewed'")->size(), 1u);
  EXPECT_EQ(pool->query("SELECT id FROM memory_fts WHERE memory_fts MATCH 'old'")->size(), 0u);
}

// The names of the file units of whatever file a shared index has open now.
std::vector<std::string> file_units(SharedLocalIndex& shared) {
  auto conn = shared.acquire(SharedLocalIndex::SchemaUse::Apply);
  EXPECT_TRUE(conn) << conn.error().full();
  std::vector<std::string> out;
  if (!conn || !*conn) return out;
  auto rows = (**conn)->query("SELECT file_path FROM memory_units WHERE unit_type = 'file' ORDER BY 1");
  EXPECT_TRUE(rows) << rows.error().full();
  if (rows)
    for (const Row& r : *rows) out.push_back(r.text(0));
  return out;
}

// A whole index in a file of its own, holding one file unit named `path`.
fs::path index_with(const fs::path& dir, const std::string& name, const std::string& path) {
  fs::path root = dir / name;
  fs::create_directories(root / ".tavrin");
  auto pool = apply_local_schema(root).value();
  EXPECT_TRUE(pool.execute("INSERT INTO memory_units (id, unit_type, file_path, content, created_at, "
                           "updated_at) VALUES ('u', 'file', ?1, '', 't', 't')",
                           path));
  return local_index_path(root);
}

TEST(SharedLocalIndexTest, FollowsTheFileAtItsPathAndNeverCreatesOne) {
  TempDir dir;
  fs::create_directories(dir / ".tavrin");
  SharedLocalIndex shared(dir.path());
  const fs::path path = local_index_path(dir.path());

  for (auto use : {SharedLocalIndex::SchemaUse::Apply, SharedLocalIndex::SchemaUse::AsFound}) {
    auto none = shared.acquire(use);
    ASSERT_TRUE(none) << none.error().full();
    EXPECT_FALSE(*none);
  }
  EXPECT_FALSE(fs::exists(path));

  fs::copy_file(index_with(dir.path(), "first", "one.rs"), path);
  EXPECT_EQ(file_units(shared), std::vector<std::string>{"one.rs"});

  // A new index renamed into place (another inode) is opened anew.
  fs::path fresh = dir / ".tavrin" / "fresh.sqlite";
  fs::copy_file(index_with(dir.path(), "second", "two.rs"), fresh);
  fs::rename(fresh, path);
  EXPECT_EQ(file_units(shared), std::vector<std::string>{"two.rs"});

  // Copied over in place (the same inode) with another schema: the connections keep
  // their compiled statements, which SQLite compiles again for the new file.
  fs::copy_file(index_with(dir.path(), "third", "three.rs"), dir / "third.sqlite");
  {
    auto pool = open_local_index(dir / "third.sqlite").value();
    ASSERT_TRUE(pool.exec("CREATE TABLE extra(x)"));
  }
  fs::copy_file(dir / "third.sqlite", path, fs::copy_options::overwrite_existing);
  EXPECT_EQ(file_units(shared), std::vector<std::string>{"three.rs"});

  fs::remove(path);
  auto gone = shared.acquire(SharedLocalIndex::SchemaUse::Apply);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(fs::exists(path));
}

TEST(SharedLocalIndexTest, SchemaIsAppliedAgainOnlyWhenTheFileSchemaChanged) {
  TempDir dir;
  fs::create_directories(dir / ".tavrin");
  const fs::path path = local_index_path(dir.path());
  {
    // An empty database file: read as found, it stays without tables.
    auto empty = open_local_index(path).value();
    (void)empty;
  }
  SharedLocalIndex shared(dir.path());
  auto tables = [&](SharedLocalIndex::SchemaUse use) {
    auto conn = shared.acquire(use).value();
    return (*conn)->query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")->int64(0);
  };
  EXPECT_EQ(tables(SharedLocalIndex::SchemaUse::AsFound), 0);
  int64_t full = tables(SharedLocalIndex::SchemaUse::Apply);
  EXPECT_GT(full, 0);

  // Dropped behind the server's back: made again, as applying it on every call would.
  auto other = Connection::open(path).value();
  ASSERT_TRUE(other.exec("DROP TABLE loop_events"));
  EXPECT_EQ(tables(SharedLocalIndex::SchemaUse::AsFound), full - 1);
  EXPECT_EQ(tables(SharedLocalIndex::SchemaUse::Apply), full);
  EXPECT_TRUE(other.query_one("SELECT COUNT(*) FROM loop_events"));

  // The same once the file has stood still long enough for its look to vouch for it
  // (common/file_stamp.h): a drop after calls that found the file as it was is seen.
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(tables(SharedLocalIndex::SchemaUse::Apply), full);
    EXPECT_EQ(tables(SharedLocalIndex::SchemaUse::Apply), full);
    ASSERT_TRUE(round == 0 ? other.exec("DROP TABLE loop_events")
                           : other.exec("DROP TABLE memory_units"));
    EXPECT_EQ(tables(SharedLocalIndex::SchemaUse::AsFound), full - 1);
    EXPECT_EQ(tables(SharedLocalIndex::SchemaUse::Apply), full);
  }

  // A file that cannot be opened fails with the opener's message.
  fs::remove(path);
  fs::create_directories(path);
  auto folder = shared.acquire(SharedLocalIndex::SchemaUse::Apply);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Cannot open local DB: " + path.string());
}

}  // namespace
}  // namespace tavrin::store
