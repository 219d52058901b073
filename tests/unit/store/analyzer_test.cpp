/*
 * Tests the analyzer side of the store: how a symbol's stored content becomes the signature text
 * that is hashed, how paths are shortened for the impact table, and how run_analyzer behaves
 * across runs. The fixture gives each test its own HOME. So the registry and the dependency
 * database holding signature snapshots and parent–child arcs start empty. Projects get local
 * indexes filled by direct inserts into memory_units. A first run records snapshots, a later run
 * compares against them, and a changed parent signature is searched for in the file units of every
 * linked child.
 */
#include "store/analyzer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/console.h"
#include "common/ids.h"
#include "store/dependency.h"
#include "store/global_index.h"
#include "store/local_index.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Functions and methods keep their first line that is not blank, not a // comment and not a #
// attribute, trimmed with the \r dropped. Structs keep only field lines and enums only body lines,
// each sorted by bytes and joined with ';'. Every other kind, a differently cased one included,
// keeps its content cut to 512 characters.
TEST(SignatureText, ByKind) {
  // Made of 510 ASCII letters and four two-byte é. A cut at 512 characters keeps two whole é,
  // where a cut at 512 bytes would keep only one.
  const std::string long_other = std::string(510, 'x') + "éééé";  // 514 characters
  const struct {
    const char* type;
    std::string content;
    std::string expected;
  } cases[] = {
      {"function", "pub fn f(a: i32) -> i32", "pub fn f(a: i32) -> i32"},
      {"function", "// note\r\n\n  pub fn f()  \r\nbody", "pub fn f()"},
      {"method", "#[inline]\n#derive\n  fn m(&self)", "fn m(&self)"},
      {"function", "# only an attribute", ""},
      {"function", "", ""},
      {"struct", "pub struct S {\n  b: u8,\n  // c: gone\n  a: String,\n}", "a: String,;b: u8,"},
      {"struct", "pub struct Empty {", ""},
      {"struct", "pub struct P { x: i32, y: i32 }", "pub struct P { x: i32, y: i32 }"},
      {"struct", ":\nab: 1\na: 2", ":;a: 2;ab: 1"},  // sorted by bytes, a prefix first
      {"enum", "pub enum E {", "pub enum E {"},
      {"enum", "{", ""},
      {"enum", "enum E\n{\n  B,\n  A,\n  // x\n  /\n}", "/;A,;B,;enum E"},
      {"trait", long_other, std::string(510, 'x') + "éé"},
      {"Function", "pub fn f()\nbody", "pub fn f()\nbody"},  // kinds compare exactly
      {"", "commit summary\n\nbody text", "commit summary\n\nbody text"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(signature_text(c.type, c.content), c.expected) << c.type << ": " << c.content;

  // A line stays only if it holds a colon and is not a // comment, and it is kept trimmed. A lone
  // ':' counts; 'c' does not.
  EXPECT_EQ(keep_field_lines(" a: 1 \n// b: 2\nc\n:"), (std::vector<std::string>{"a: 1", ":"}));
  // Blank lines are dropped, as are lines that are only '{' or '}' once trimmed, and // comments.
  EXPECT_EQ(keep_body_lines("{\n x \n\n}\n// y\n}"), (std::vector<std::string>{"x"}));
}

// Paths split on both / and \\, empty pieces are dropped, and the last two pieces are joined with
// /. With no piece at all ('///', '') the input comes back unchanged.
TEST(ImpactFileLabel, LastTwoPieces) {
  const struct {
    const char* path;
    const char* label;
  } cases[] = {
      {"C:\\work\\app\\src\\api.rs", "src/api.rs"},
      {"/home/u/app/src/api.rs", "src/api.rs"},
      {"src\\api.rs", "src/api.rs"},
      {"api.rs", "api.rs"},
      {"/api.rs", "api.rs"},
      {"a//b/", "a/b"},
      {"///", "///"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(impact_file_label(c.path), c.label) << c.path;
}

// A per-user folder of its own, projects with local indexes, and arcs between them.
class Analyzer : public ::testing::Test {
 protected:
  // HOME points into the temp folder so per-user state belongs to this test alone, and colors are
  // off so output compares as plain text.
  void SetUp() override {
    home_env_.emplace("HOME", (dir_ / "home").string());
    console::set_color_enabled(false);
  }
  // Restores HOME and drops the color override.
  void TearDown() override {
    home_env_.reset();
    console::set_color_enabled(std::nullopt);
  }

  // Registers a project and gives its id.
  std::string project(const std::string& name) {
    // The .tavrin folder must exist before registering; tests remove it afterwards to make an
    // index go missing.
    fs::create_directories(dir_ / name / ".tavrin");
    auto m = new_manifest(name, dir_ / name, "rust");
    EXPECT_TRUE(register_project(m));
    return m.id;
  }
  // Stores one unit in the project's local index (created when missing). File units
  // have no symbol type; commit units have neither a path nor a symbol type.
  void unit(const std::string& project, const std::string& type, const std::string& file,
            const std::optional<std::string>& symbol, const std::string& content) {
    // Opened on every insert, so a unit can be added to any project at any point in a test.
    auto pool = apply_local_schema(dir_ / project);
    ASSERT_TRUE(pool) << pool.error().full();
    // Commits get a null file_path and symbol_type, and file units a null symbol_type. Every other
    // kind gets its type as symbol_type. Paths are stored absolute under the project folder.
    const bool commit = type == "git_commit";
    auto r = pool->execute(
        "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, content, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 't', 't')",
        new_uuid_v4(), type, commit ? std::nullopt : std::optional((dir_ / project / file).string()),
        symbol, commit || type == "file" ? std::nullopt : std::optional(type), content);
    ASSERT_TRUE(r) << r.error().full();
  }
  // Rewrites every unit with this symbol name, so when names are shared all of those units change.
  void set_content(const std::string& project, const std::string& symbol, const std::string& content) {
    auto pool = apply_local_schema(dir_ / project).value();
    ASSERT_TRUE(pool.execute("UPDATE memory_units SET content = ?1 WHERE symbol_name = ?2", content, symbol));
  }
  // Records a parent → child arc; the analyzer scans the children of the parent it is run on.
  void link(const std::string& parent, const std::string& child) {
    ASSERT_TRUE(link_dependency(open_dependency_db().value(), parent, child));
  }
  // Collects everything streamed and, on failure, appends 'ERROR ' and the error text. A test
  // therefore sees both what was printed before a failure and the failure itself.
  std::string analyze(const std::string& alias) {
    std::string out;
    auto r = run_analyzer(alias, [&](std::string_view t) { out += t; });
    if (!r) out += "ERROR " + r.error().full();
    return out;
  }
  struct Snap {
    std::string id, hash, last_seen;
    std::optional<std::string> changed;
  };
  // Reads the first snapshot row with this symbol name. A missing row fails the test and gives
  // empty fields.
  Snap snap(const std::string& symbol) {
    auto row = open_dependency_db()->query_one(
        "SELECT id, signature_hash, last_seen_at, changed_at FROM signature_snapshots "
        "WHERE symbol_name = ?1",
        symbol);
    EXPECT_TRUE(row) << symbol;
    if (!row) return {};
    return {row->text(0), row->text(1), row->text(2), row->optional_text(3)};
  }
  int64_t snapshot_count() {
    return open_dependency_db()->query_one("SELECT count(*) FROM signature_snapshots")->int64(0);
  }

  TempDir dir_;
  std::optional<test::ScopedEnv> home_env_;
};

// Printed first by every run, including one that then fails.
const std::string kHeading = "\n🔍 Analyzing parent workspace: core\n\n";

// Neither an unregistered alias nor a registered project without .tavrin gets past the checks, and
// neither records a snapshot.
TEST_F(Analyzer, UnknownAliasAndMissingIndexEndTheRunWithoutSnapshots) {
  EXPECT_EQ(analyze("core"),
            kHeading + "ERROR No project found with alias 'core'. Run tavrin list to see all workspaces.");
  project("core");
  fs::remove_all(dir_ / "core" / ".tavrin");
  EXPECT_EQ(analyze("core"),
            kHeading + "ERROR No index found for 'core'. Run `tavrin power-up core` first.");
  EXPECT_EQ(snapshot_count(), 0);
}

TEST_F(Analyzer, SnapshotsMutationsAndChangedAtAcrossRuns) {
  project("core");
  unit("core", "file", "src/lib.rs", std::nullopt, "pub fn parse() {}");
  unit("core", "function", "src/lib.rs", "parse", "pub fn parse(a: &str)");
  unit("core", "struct", "src/lib.rs", "Config", "pub struct Config {\n  name: String,\n}");
  unit("core", "git_commit", "", "Fix the parser", "Fix the parser\n\nlong text");

  // The three symbols are the function, the struct and the commit; the file unit is not counted. A
  // first run has no earlier snapshots, so it reports no change.
  const std::string stable = kHeading +
                             "  · 3 symbols loaded from parent index\n"
                             "  ✓ 0 mutation(s) detected in parent\n"
                             "\n✅ No interface changes detected. All signatures stable.\n\n";
  EXPECT_EQ(analyze("core"), stable);
  Snap first = snap("parse");
  // The hash is taken over signature_text. For a function that is its first line; a commit has no
  // rule of its own, so its full content is hashed.
  EXPECT_EQ(first.hash, sha256_hex("pub fn parse(a: &str)"));
  EXPECT_EQ(first.changed, std::nullopt);
  EXPECT_EQ(snap("Fix the parser").hash, sha256_hex("Fix the parser\n\nlong text"));

  EXPECT_EQ(analyze("core"), stable);
  Snap again = snap("parse");
  // last_seen moves forward on every run, even one with no change (compared here as strings).
  EXPECT_GT(again.last_seen, first.last_seen);
  EXPECT_EQ(again.changed, std::nullopt);

  // A body change is no interface change; a new parameter is, counted once.
  set_content("core", "Config", "pub struct Config {\n  // a comment\n  name: String,\n}");
  set_content("core", "parse", "pub fn parse(a: &str, strict: bool)");
  // The new line in Config is a // comment, which keep_field_lines drops, so Config's hash stays
  // and only parse counts. With no linked children, the list after 'to scan:' is empty and the
  // matrix has no rows.
  std::string changed = analyze("core");
  EXPECT_NE(changed.find("  ⚠ 1 mutation(s) detected in parent\n"
                         "  · 0 child workspace(s) to scan: \n\n"
                         "⚡ IMPACT MATRIX — Parent: core → 0 child(ren) scanned\n\n"
                         "  ✓ No at-risk call sites found in registered child workspaces.\n\n"),
            std::string::npos)
      << changed;
  Snap mutated = snap("parse");
  // The snapshot row is updated in place, keeping its id, and changed_at is set to that run's
  // last_seen.
  EXPECT_EQ(mutated.id, first.id);
  ASSERT_TRUE(mutated.changed);
  EXPECT_EQ(*mutated.changed, mutated.last_seen);

  // A later stable run leaves changed_at as it was, so it keeps marking the last run that saw a
  // change.
  EXPECT_EQ(analyze("core"), stable);
  EXPECT_EQ(snap("parse").changed, mutated.changed);
}

TEST_F(Analyzer, ANameSharedBySeveralSymbolsChangesOnlyWithOneOfThem) {
  project("core");
  unit("core", "method", "src/a.rs", "new", "pub fn new() -> A");
  unit("core", "method", "src/b.rs", "new", "pub fn new(size: usize) -> B");
  unit("core", "function", "src/b.rs", "run", "pub fn run()");
  // Two methods named 'new' in different files must not disturb each other. If they shared one
  // snapshot, each would overwrite the other's hash and every run would report a mutation.
  for (int run = 0; run < 3; ++run) {
    std::string out = analyze("core");
    EXPECT_NE(out.find("  · 3 symbols loaded from parent index\n  ✓ 0 mutation(s)"), std::string::npos)
        << "run " << run << "\n" << out;
  }
  auto pool = apply_local_schema(dir_ / "core").value();
  // Only B's 'new' changes, so the count is 1, not 2.
  ASSERT_TRUE(pool.execute("UPDATE memory_units SET content = 'pub fn new(size: u64) -> B' "
                           "WHERE content = 'pub fn new(size: usize) -> B'"));
  std::string changed = analyze("core");
  EXPECT_NE(changed.find("  ⚠ 1 mutation(s) detected in parent\n"), std::string::npos) << changed;
  EXPECT_TRUE(snap("new").changed);
}

TEST_F(Analyzer, ImpactMatrixOverTheChildren) {
  std::string core = project("core");
  unit("core", "function", "src/lib.rs", "parse_cfg", "pub fn parse_cfg()");
  unit("core", "function", "src/lib.rs", "load", "pub fn load()");
  std::string app = project("app"), tool = project("tool"), bare = project("bare");
  unit("app", "file", "src/main.rs", std::nullopt, "parse_cfg(); load();");
  unit("app", "file", "src/other.rs", std::nullopt, "nothing");
  unit("tool", "file", "cli.rs", std::nullopt, "PARSEXCFG and LOAD");  // "_" matches any one character
  fs::remove_all(dir_ / "bare" / ".tavrin");  // no index: passed over, still counted
  link(core, app);
  link(core, tool);
  link(core, bare);
  // The first run only records snapshots, so the edits below become mutations on the second run.
  ASSERT_EQ(analyze("core").find("ERROR"), std::string::npos);

  set_content("core", "parse_cfg", "pub fn parse_cfg(strict: bool)");
  set_content("core", "load", "pub fn load(path: &Path)");
  std::string out = analyze("core");
  // Children are listed by name, and all three count as scanned, bare included though it yields no
  // rows. The match ignores case and '_' matches any one character, so tool's text hits both
  // symbols. Labels are the last two pieces of the absolute path: tool/cli.rs keeps the project
  // folder. The total counts rows, 4, not the 2 distinct files.
  const std::string expected_tail =
      "  ⚠ 2 mutation(s) detected in parent\n"
      "  · 3 child workspace(s) to scan: app, bare, tool\n\n"
      "⚡ IMPACT MATRIX — Parent: core → 3 child(ren) scanned\n\n"
      "╭───────────┬────────────┬─────────────────┬──────────────╮\n"
      "│ Symbol    │ Change     │ Child Workspace │ At-Risk File │\n"
      "├───────────┼────────────┼─────────────────┼──────────────┤\n"
      "│ parse_cfg │ function ↻ │ app             │ src/main.rs  │\n"
      "│ parse_cfg │ function ↻ │ tool            │ tool/cli.rs  │\n"
      "│ load      │ function ↻ │ app             │ src/main.rs  │\n"
      "│ load      │ function ↻ │ tool            │ tool/cli.rs  │\n"
      "╰───────────┴────────────┴─────────────────┴──────────────╯\n\n"
      "⚠ 4 at-risk file(s) across 3 child workspace(s). Review before deploying.\n\n";
  ASSERT_TRUE(out.ends_with(expected_tail)) << out;
}

TEST_F(Analyzer, AChildThatCannotBeScannedFailsTheRunAndKeepsTheMutationForTheNext) {
  std::string core = project("core");
  unit("core", "function", "src/lib.rs", "parse", "pub fn parse()");
  std::string app = project("app");
  link(core, app);
  ASSERT_EQ(analyze("core").find("ERROR"), std::string::npos);
  set_content("core", "parse", "pub fn parse(x: u8)");
  // An index path that is a folder makes opening the child's index fail, unlike a missing .tavrin,
  // which is passed over.
  fs::create_directories(dir_ / "app" / ".tavrin" / "index.sqlite");  // a folder: cannot be opened

  // The mutation is found and printed before the child fails, but nothing from the run is stored,
  // so the old hash remains.
  std::string failed = analyze("core");
  EXPECT_NE(failed.find("  ⚠ 1 mutation(s) detected in parent\n"), std::string::npos) << failed;
  EXPECT_NE(failed.find("ERROR Cannot open local DB: "), std::string::npos) << failed;
  EXPECT_EQ(snap("parse").changed, std::nullopt) << "nothing of the failed run is stored";

  fs::remove_all(dir_ / "app" / ".tavrin");
  // With the child's .tavrin gone it is skipped like bare. The same mutation is found again
  // against the unchanged snapshot, and this time changed_at is written.
  std::string retried = analyze("core");
  EXPECT_NE(retried.find("  ⚠ 1 mutation(s) detected in parent\n"), std::string::npos) << retried;
  EXPECT_TRUE(snap("parse").changed);
}

// Returns true only when an existing row for the same project and symbol gets a different hash; a
// new row or an unchanged hash gives false. A change also replaces symbol_type and sets changed_at
// to the given time.
TEST_F(Analyzer, SnapshotUpsertOnItsOwn) {
  auto pool = open_dependency_db().value();
  auto conn = pool.acquire().value();
  EXPECT_EQ(upsert_signature_snapshot(*conn, "p", "s", "function", "h1", "2025-01-01T00:00:00+00:00"), false);
  EXPECT_EQ(upsert_signature_snapshot(*conn, "p", "s", "function", "h1", "2025-01-02T00:00:00+00:00"), false);
  EXPECT_EQ(upsert_signature_snapshot(*conn, "p", "s", "method", "h2", "2025-01-03T00:00:00+00:00"), true);
  // The same symbol under another project gets a row of its own, so this is no change and p's row
  // below stays as it was.
  EXPECT_EQ(upsert_signature_snapshot(*conn, "q", "s", "function", "h9", "2025-01-04T00:00:00+00:00"), false);
  auto row = conn->query_one(
      "SELECT symbol_type, signature_hash, last_seen_at, changed_at FROM signature_snapshots "
      "WHERE project_id = 'p'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), "method");
  EXPECT_EQ(row->text(1), "h2");
  EXPECT_EQ(row->text(2), "2025-01-03T00:00:00+00:00");
  EXPECT_EQ(row->text(3), "2025-01-03T00:00:00+00:00");
}

}  // namespace
}  // namespace tavrin::store
