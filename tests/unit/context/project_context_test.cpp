/*
 * Tests build_project_context, which renders a Markdown block from a workspace's manifest, its
 * local index, the profile in Tavrin.toml, aliased workspaces found in the global index and parent
 * signature changes in the dependency database. The Workspace helper saves a manifest and opens
 * the local index only on its first add, so tests can tell a build with no index from one over an
 * empty index. ProjectContextTest points HOME at a temporary folder and turns color off. Tests
 * compare whole blocks or cut single sections out by heading. The file also pins profile_limits
 * and the per-connection memo behind the unit count.
 */
#include "context/project_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "common/console.h"
#include "common/time.h"
#include "context/project_context_sql.h"
#include "store/database.h"
#include "store/dependency.h"
#include "store/global_index.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "support/test_support.h"

namespace tavrin::context {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// A unit row as the tests need it: everything the block reads, nothing else.
struct UnitSpec {
  // The kind written to unit_type: "file" rows stand for modules, while other kinds are symbols or
  // commits.
  std::string unit_type;
  // nullopt binds NULL; commit units use it to have no path at all.
  std::optional<std::string> file_path;
  std::optional<std::string> symbol_name;
  std::optional<std::string> symbol_type;
  // nullopt and an empty string both render as "—" in the block, as WholeBlockForClaude shows for
  // the struct and the class.
  std::optional<std::string> intent;
  // Bound to both created_at and updated_at (?7 twice); modules are listed newest first by this
  // value.
  std::string updated_at;
};

// A project folder with a manifest, and optionally a local index and Tavrin.toml.
class Workspace {
 public:
  // Creates .tavrin first, then saves a manifest with a fixed top-level intent and the given
  // ledger; a failed save is reported but construction goes on.
  Workspace(const fs::path& root, const std::string& name,
            std::vector<store::EvolutionEntry> ledger = {})
      : root_(root) {
    fs::create_directories(root / ".tavrin");
    manifest_ = store::new_manifest(name, root, "rust");
    manifest_.top_level_intent = "Ship the thing.";
    manifest_.evolution_ledger = std::move(ledger);
    auto saved = store::save_manifest(manifest_, root);
    EXPECT_TRUE(saved) << saved.error().full();
  }

  const fs::path& root() const { return root_; }
  const store::TavrinManifest& manifest() const { return manifest_; }

  void profile(const std::string& toml) { write_text(root_ / "Tavrin.toml", toml); }

  // All rows of one call go in one transaction, so a failing insert makes the whole call fail its
  // ASSERT.
  void add(const std::vector<UnitSpec>& units) {
    // The schema is applied only on the first add, so a workspace that never adds has no index
    // file; PlaceholdersWithoutIndexOrSymbols and the kept-sources test rely on that.
    if (!pool_) {
      auto pool = store::apply_local_schema(root_);
      ASSERT_TRUE(pool) << pool.error().full();
      pool_.emplace(std::move(*pool));
    }
    // TRY_VOID returns the first failing insert's error from the lambda, which the ASSERT below
    // then reports.
    auto done = pool_->transaction([&](store::Connection& conn) -> Result<void> {
      for (const auto& u : units)
        TRY_VOID(conn.execute(
            "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, "
            "semantic_intent, content, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, ?7)",
            "u" + std::to_string(next_id_++), u.unit_type, u.file_path, u.symbol_name,
            u.symbol_type, u.intent, u.updated_at));
      return {};
    });
    ASSERT_TRUE(done) << done.error().full();
  }

  // A file unit and its symbols, all stamped `updated_at`.
  void add_file(const std::string& path, const std::string& updated_at,
                const std::vector<UnitSpec>& symbols) {
    // The file unit comes first and carries no symbol fields.
    std::vector<UnitSpec> units{{"file", path, std::nullopt, std::nullopt, std::nullopt, updated_at}};
    // Taken by value so the caller's specs are not changed; each symbol gets the file's path and
    // stamp.
    for (auto s : symbols) {
      s.file_path = path;
      s.updated_at = updated_at;
      units.push_back(s);
    }
    add(units);
  }

 private:
  fs::path root_;
  store::TavrinManifest manifest_;
  // Empty until the first add, then kept open for the fixture's lifetime.
  std::optional<store::DatabasePool> pool_;
  // Ids run u0, u1, … across all calls, so repeated adds never collide on the primary key.
  int next_id_ = 0;
};

// The kind is used as both unit_type and symbol_type; path and stamp are left for add_file to
// fill.
UnitSpec sym(std::string kind, std::string name, std::optional<std::string> intent) {
  return {kind, std::nullopt, std::move(name), kind, std::move(intent), ""};
}

// Dates are "2024-01-0" plus the number, so only n up to 9 gives well-formed dates; ledger_of(3)
// yields entries dated the 1st to the 3rd, oldest first, and the block prints them newest first.
std::vector<store::EvolutionEntry> ledger_of(int n) {
  std::vector<store::EvolutionEntry> out;
  for (int i = 1; i <= n; ++i)
    out.push_back({"2024-01-0" + std::to_string(i) + " 10:00 UTC", "src/x.rs",
                   "tweak " + std::to_string(i), "reason " + std::to_string(i)});
  return out;
}

class ProjectContextTest : public ::testing::Test {
 protected:
  // Color off keeps escape codes out of the expected text; HOME is redirected so the per-user
  // global index lives in home_.
  void SetUp() override {
    console::set_color_enabled(false);
    home_env_.emplace("HOME", home_.path().string());
  }
  // Undone in reverse order: HOME is restored first, then color goes back to its automatic
  // setting.
  void TearDown() override {
    home_env_.reset();
    console::set_color_enabled(std::nullopt);
  }

  fs::path folder(const std::string& name) {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    return p;
  }

  // On failure the error is recorded and an empty string returned, so the comparisons fail instead
  // of dereferencing an error.
  std::string build(const Workspace& w, const std::vector<std::string>& aliases = {}) {
    auto text = build_project_context(w.root(), aliases);
    EXPECT_TRUE(text) << text.error().full();
    return text ? text->text() : std::string();
  }

  // Four files, newest last, each with one symbol of four kinds; the struct has
  // no intent and the class an empty one.
  void add_four_files(Workspace& w) {
    // The stamps differ only in the last character, a to d, so src/d.rs sorts newest and is listed
    // first.
    for (char c : std::string("abcd"))
      w.add_file(std::string("src/") + c + ".rs", std::string("2024-05-01T00:00:0") + c,
                 {sym("function", std::string("run_") + c, "does " + std::string(1, c)),
                  sym("struct", std::string("S") + c, std::nullopt),
                  sym("class", std::string("C") + c, ""),
                  sym("enum", std::string("E") + c, "an enum")});
  }

  TempDir dir_;
  TempDir home_;
  std::optional<test::ScopedEnv> home_env_;
};

TEST(ProfileLimits, ByExactName) {
  // Going by the block tests below, the fields match the modules listed, the symbols kept per
  // module, a filter to structural kinds, and the ledger tweaks shown; claude lists five tweaks
  // and three symbols per module.
  EXPECT_EQ(profile_limits("claude"), (ProfileLimits{5, 3, false, 5}));
  EXPECT_EQ(profile_limits("antigravity"), (ProfileLimits{8, 6, false, 50}));
  EXPECT_EQ(profile_limits("openai"), (ProfileLimits{3, 2, true, 0}));
  // Matching is exact: other letter case, an empty name, an unknown name or a leading space all
  // fall back to the default limits.
  for (const char* other : {"Claude", "", "gemini", " claude"})
    EXPECT_EQ(profile_limits(other), (ProfileLimits{3, 2, false, 0})) << other;
}

// Sixteen units are four file units plus twelve symbols; each module keeps its first three symbols
// in insertion order, so the enum is dropped, and five of the seven tweaks show, newest first. The
// branch is "unknown" since the folder is not a git repository.
TEST_F(ProjectContextTest, WholeBlockForClaude) {
  Workspace w(folder("app"), "app", ledger_of(7));
  w.profile("profile = \"claude\"\n");
  add_four_files(w);
  EXPECT_EQ(build(w),
            "# TAVRIN ACTIVE WORKSPACE CONTEXT\n"
            "> **Project:** app | **Branch:** `unknown` | **Memory Units:** 16\n\n"
            "## 🎯 TOP-LEVEL INTENT\nShip the thing.\n\n"
            "## 🛠️ RECENT ARCHITECTURAL TWEAKS (Last 3 Sessions)\n"
            "*   **2024-01-07 10:00 UTC** - *Tweak:* tweak 7 -> *Reason:* reason 7\n"
            "*   **2024-01-06 10:00 UTC** - *Tweak:* tweak 6 -> *Reason:* reason 6\n"
            "*   **2024-01-05 10:00 UTC** - *Tweak:* tweak 5 -> *Reason:* reason 5\n"
            "*   **2024-01-04 10:00 UTC** - *Tweak:* tweak 4 -> *Reason:* reason 4\n"
            "*   **2024-01-03 10:00 UTC** - *Tweak:* tweak 3 -> *Reason:* reason 3\n\n"
            "## 🧩 CRITICAL MODULES & SYMBOLS IN FOCUS\n"
            "\n### Module: `src/d.rs`\n"
            "*   `run_d` (function) - *Intent:* does d\n"
            "*   `Sd` (struct) - *Intent:* —\n"
            "*   `Cd` (class) - *Intent:* —\n"
            "\n### Module: `src/c.rs`\n"
            "*   `run_c` (function) - *Intent:* does c\n"
            "*   `Sc` (struct) - *Intent:* —\n"
            "*   `Cc` (class) - *Intent:* —\n"
            "\n### Module: `src/b.rs`\n"
            "*   `run_b` (function) - *Intent:* does b\n"
            "*   `Sb` (struct) - *Intent:* —\n"
            "*   `Cb` (class) - *Intent:* —\n"
            "\n### Module: `src/a.rs`\n"
            "*   `run_a` (function) - *Intent:* does a\n"
            "*   `Sa` (struct) - *Intent:* —\n"
            "*   `Ca` (class) - *Intent:* —\n");
}

// The part of the block after a heading line, up to the next "## " heading.
std::string section(const std::string& text, const std::string& heading) {
  // A missing heading returns a marker text so the failing comparison shows what was searched for.
  auto at = text.find(heading);
  if (at == std::string::npos) return "<missing " + heading + ">";
  at += heading.size();
  // Stopping at "\n## " keeps the section's own last newline: for "…reason 3\n\n## …" the cut ends
  // with "reason 3\n".
  auto end = text.find("\n## ", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// One workspace with a two-entry ledger is reused and only its Tavrin.toml is rewritten for each
// case, so the index is the same in every build.
TEST_F(ProjectContextTest, OtherProfiles) {
  const std::string tweaks_placeholder =
      "*   No tweaks recorded yet — start `tavrin watch` to begin tracking.\n";
  struct Case {
    std::string toml;
    std::string tweaks;   // the tweaks section
    std::string modules;  // the modules section
  };
  const Case cases[] = {
      {"profile = antigravity\n",
       "*   **2024-01-02 10:00 UTC** - *Tweak:* tweak 2 -> *Reason:* reason 2\n"
       "*   **2024-01-01 10:00 UTC** - *Tweak:* tweak 1 -> *Reason:* reason 1\n",
       "\n### Module: `src/d.rs`\n*   `run_d` (function) - *Intent:* does d\n"
       "*   `Sd` (struct) - *Intent:* —\n*   `Cd` (class) - *Intent:* —\n"
       "*   `Ed` (enum) - *Intent:* an enum\n"
       "\n### Module: `src/c.rs`\n*   `run_c` (function) - *Intent:* does c\n"
       "*   `Sc` (struct) - *Intent:* —\n*   `Cc` (class) - *Intent:* —\n"
       "*   `Ec` (enum) - *Intent:* an enum\n"
       "\n### Module: `src/b.rs`\n*   `run_b` (function) - *Intent:* does b\n"
       "*   `Sb` (struct) - *Intent:* —\n*   `Cb` (class) - *Intent:* —\n"
       "*   `Eb` (enum) - *Intent:* an enum\n"
       "\n### Module: `src/a.rs`\n*   `run_a` (function) - *Intent:* does a\n"
       "*   `Sa` (struct) - *Intent:* —\n*   `Ca` (class) - *Intent:* —\n"
       "*   `Ea` (enum) - *Intent:* an enum\n"},
      // Only structural kinds, and no tweaks even though the ledger has some.
      {"profile = 'openai'\n", tweaks_placeholder,
       "\n### Module: `src/d.rs`\n*   `Sd` (struct) - *Intent:* —\n*   `Cd` (class) - *Intent:* —\n"
       "\n### Module: `src/c.rs`\n*   `Sc` (struct) - *Intent:* —\n*   `Cc` (class) - *Intent:* —\n"
       "\n### Module: `src/b.rs`\n*   `Sb` (struct) - *Intent:* —\n*   `Cb` (class) - *Intent:* —\n"},
      // Letter case matters: "Claude" is an unknown profile.
      {"profile = Claude\n", tweaks_placeholder,
       "\n### Module: `src/d.rs`\n*   `run_d` (function) - *Intent:* does d\n"
       "*   `Sd` (struct) - *Intent:* —\n"
       "\n### Module: `src/c.rs`\n*   `run_c` (function) - *Intent:* does c\n"
       "*   `Sc` (struct) - *Intent:* —\n"
       "\n### Module: `src/b.rs`\n*   `run_b` (function) - *Intent:* does b\n"
       "*   `Sb` (struct) - *Intent:* —\n"},
  };
  // Two ledger entries are fewer than any profile's tweak limit, so every profile that shows
  // tweaks shows both.
  Workspace w(folder("app"), "app", ledger_of(2));
  add_four_files(w);
  for (const auto& c : cases) {
    w.profile(c.toml);
    std::string text = build(w);
    EXPECT_EQ(section(text, "(Last 3 Sessions)\n"), c.tweaks) << c.toml;
    EXPECT_EQ(section(text, "IN FOCUS\n"), c.modules) << c.toml;
  }
}

TEST_F(ProjectContextTest, OneLedgerEntryAndTheDefaultProfile) {
  // No Tavrin.toml: the default profile is antigravity.
  Workspace w(folder("app"), "app", ledger_of(1));
  // With a single ledger entry the section lists just that line and no placeholder.
  std::string text = build(w);
  EXPECT_EQ(section(text, "(Last 3 Sessions)\n"),
            "*   **2024-01-01 10:00 UTC** - *Tweak:* tweak 1 -> *Reason:* reason 1\n");
}

TEST_F(ProjectContextTest, RecordedCommitsNeverHideTheModules) {
  Workspace w(folder("app"), "app");
  w.profile("profile = claude\n");
  add_four_files(w);
  // Ten commits, all newer than every file; commit units have no file path.
  std::vector<UnitSpec> commits;
  for (int i = 0; i < 10; ++i)
    commits.push_back({"git_commit", std::nullopt, "abc" + std::to_string(i), std::nullopt,
                       "commit message", "2024-06-0" + std::to_string(i % 9 + 1) + "T00:00:00"});
  w.add(commits);
  std::string text = build(w);
  // 26 is the sixteen units of the four files plus the ten commits: commits are counted even
  // though they are not listed.
  EXPECT_NE(text.find("**Memory Units:** 26\n"), std::string::npos) << text;
  std::string modules = section(text, "IN FOCUS\n");
  // A heading with an empty path would mean a commit took a module slot.
  EXPECT_EQ(modules.find("### Module: ``"), std::string::npos) << modules;
  for (const char* f : {"src/d.rs", "src/c.rs", "src/b.rs", "src/a.rs"})
    EXPECT_NE(modules.find(std::string("### Module: `") + f + "`"), std::string::npos) << f;
}

TEST_F(ProjectContextTest, KeptSourcesGiveTheSameBlockAndLeaveTheStampToTheCaller) {
  Workspace w(folder("app"), "app", ledger_of(4));
  w.profile("profile = claude\n");
  // The shared index is opened lazily by the build; the first build below runs before any index
  // file exists.
  store::SharedLocalIndex index(w.root());
  int stamps = 0;
  // The second member is called once per build in place of stamping the manifest; the three builds
  // below give three calls.
  ProjectContextSources sources{&index, [&] { ++stamps; }};
  auto kept = [&] {
    auto text = build_project_context(w.root(), {}, sources);
    EXPECT_TRUE(text) << text.error().full();
    return text ? text->text() : std::string();
  };

  // With no index both builds agree, and the shared index does not create the file.
  EXPECT_EQ(kept(), build(w)) << "no index";
  EXPECT_FALSE(fs::exists(w.root() / ".tavrin" / "index.sqlite"));
  add_four_files(w);
  w.add({{"git_commit", std::nullopt, "abc", std::nullopt, std::nullopt, "2024-07-01"}});
  EXPECT_EQ(kept(), build(w));
  w.profile("profile = openai\n");
  EXPECT_EQ(kept(), build(w));
  EXPECT_EQ(stamps, 3);

  // Read only: the stamp is the caller's; the plain build stamps as it loads.
  Workspace quiet(folder("quiet"), "quiet");
  // Taken before any build so the plain build's stamp can be seen to move it forward.
  const Timestamp quiet_before = store::read_manifest(quiet.root())->last_accessed;
  store::SharedLocalIndex quiet_index(quiet.root());
  ProjectContextSources quiet_sources{&quiet_index, [] {}};
  // The no-op stamp callback leaves last_accessed as it was, so this build only reads the
  // manifest.
  ASSERT_TRUE(build_project_context(quiet.root(), {}, quiet_sources));
  EXPECT_EQ(store::read_manifest(quiet.root())->last_accessed, quiet_before);
  build(quiet);
  EXPECT_GT(store::read_manifest(quiet.root())->last_accessed, quiet_before);
}

TEST_F(ProjectContextTest, PlaceholdersWithoutIndexOrSymbols) {
  Workspace w(folder("app"), "app", ledger_of(1));
  std::string text = build(w);
  // With no index the unit count is 0 and the modules section is a placeholder line with no
  // trailing newline.
  EXPECT_NE(text.find("**Memory Units:** 0\n"), std::string::npos) << text;
  EXPECT_EQ(section(text, "IN FOCUS\n"),
            "*(No symbols indexed yet — run `tavrin watch` to index your codebase)*");
  EXPECT_FALSE(fs::exists(w.root() / ".tavrin" / "index.sqlite"));
  // Looking for parent workspaces does not create the per-user global index.
  EXPECT_FALSE(fs::exists(home_ / ".tavrin" / "global_index.sqlite"));

  // Only whole-file units: still nothing to list.
  w.add({{"file", "src/a.rs", std::nullopt, std::nullopt, std::nullopt, "2024"}});
  // A file unit without symbols still leaves nothing to list, so the placeholder stays.
  EXPECT_EQ(section(build(w), "IN FOCUS\n"),
            "*(No symbols indexed yet — run `tavrin watch` to index your codebase)*");

  // A file whose symbols are all of other kinds keeps its heading under openai.
  w.profile("profile = openai\n");
  w.add_file("src/f.rs", "2025", {sym("function", "f", "x")});
  // openai keeps only structural kinds, so the function is filtered out but its module heading is
  // still printed.
  EXPECT_EQ(section(build(w), "IN FOCUS\n"), "\n### Module: `src/f.rs`\n");
}

TEST_F(ProjectContextTest, BranchOfTheRepository) {
  Workspace w(folder("app"), "app");
  test::git_init(w.root());
  write_text(w.root() / "README.md", "hi\n");
  test::git(w.root(), {"add", "README.md"});
  test::git(w.root(), {"commit", "-q", "-m", "first"});
  // The branch is read from the repository, so the new branch name appears in backticks in the
  // header.
  test::git(w.root(), {"checkout", "-q", "-b", "feature/x"});
  EXPECT_NE(build(w).find("**Branch:** `feature/x`"), std::string::npos);
}

TEST_F(ProjectContextTest, Failures) {
  // No manifest.
  fs::path empty = folder("empty");
  // A folder with no manifest fails before any index is looked at.
  auto none = build_project_context(empty, {});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("Failed to read manifest at:"), std::string::npos);

  // An index path that exists but cannot be opened.
  Workspace w(folder("app"), "app");
  // A directory where the index file should be makes opening it fail, and the message names that
  // path.
  fs::create_directories(w.root() / ".tavrin" / "index.sqlite");
  auto broken = build_project_context(w.root(), {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "Cannot open local DB: " + (w.root() / ".tavrin" / "index.sqlite").string());
}

// Registers a workspace in the global index under its own root.
void register_workspace(const Workspace& w) {
  // Registering under the workspace's own root lets alias lookups find it and its index.
  auto done = store::register_project(w.manifest(), w.root());
  ASSERT_TRUE(done) << done.error().full();
}

// A registered workspace with an index of four files and three ledger entries; its
// last file's intent and newest tweak hold secrets.
std::unique_ptr<Workspace> make_library(const fs::path& root, const std::string& name) {
  // Three ledger entries; the newest tweak and the d.rs intent hold secrets that kLibSection shows
  // masked.
  std::vector<store::EvolutionEntry> ledger = ledger_of(2);
  ledger.push_back({"2024-01-03 10:00 UTC", "src/x.rs", "set password = \"hunter22\"", "r"});
  auto w = std::make_unique<Workspace>(root, name, ledger);
  for (char c : std::string("abc"))
    w->add_file(std::string("src/") + c + ".rs", std::string("2024-05-01T00:00:0") + c,
                {sym("function", std::string("f_") + c, std::nullopt),
                 sym("enum", std::string("E") + c, "e"), sym("class", std::string("C") + c, ""),
                 sym("struct", std::string("S") + c, "s")});
  w->add_file("src/d.rs", "2024-05-01T00:00:0d",
              {sym("function", "connect", "uses api_key = \"sk-12345678\"")});
  register_workspace(*w);
  return w;
}

// Expected cross-project section for make_library: the three newest modules, each with its first
// three symbols in insertion order, then the two newest tweaks without reasons, with secrets
// masked.
const std::string kLibSection =
    "\n---\n## 🔗 Cross-Project: `lib`\n"
    "\n### Module: `src/d.rs`\n"
    "*   `connect` (function) - *Intent:* uses api_key = \"[SECRET_REDACTED]\"\n"
    "\n### Module: `src/c.rs`\n"
    "*   `f_c` (function) - *Intent:* —\n*   `Ec` (enum) - *Intent:* e\n"
    "*   `Cc` (class) - *Intent:* —\n"
    "\n### Module: `src/b.rs`\n"
    "*   `f_b` (function) - *Intent:* —\n*   `Eb` (enum) - *Intent:* e\n"
    "*   `Cb` (class) - *Intent:* —\n"
    "\n**Recent tweaks:**\n"
    "*   **2024-01-03 10:00 UTC** - set password = \"[SECRET_REDACTED]\"\n"
    "*   **2024-01-02 10:00 UTC** - tweak 2\n";

// Printed for an alias that is not registered, carrying the lookup's error message.
const std::string kGhostLine =
    "\n### ⚠ Alias `ghost` not found: No project found with alias 'ghost'. Run tavrin list to "
    "see all workspaces.\n";
// Printed for a registered alias whose workspace has no local index.
const std::string kBareLine =
    "\n### `bare` — no index found (run `tavrin power-up` on that workspace)\n";
const std::string kTruncated = "\n> *[Cross-project output truncated at token cap]*\n";

// The text after the modules section: the cross-project and parent parts.
std::string after_modules(const std::string& text, const std::string& last_module_line) {
  // Uses the first match; the tests pass "codebase)*", the end of the no-symbols placeholder,
  // since their own workspace has no index.
  auto at = text.find(last_module_line);
  if (at == std::string::npos) return "<missing " + last_module_line + ">";
  return text.substr(at + last_module_line.size());
}

TEST_F(ProjectContextTest, IncludedAliasesInOrder) {
  Workspace app(folder("app"), "app");
  Workspace bare(folder("bare"), "bare");
  register_workspace(bare);
  auto lib = make_library(folder("lib"), "lib");
  // Alias parts follow the given order, one per alias, after the workspace's own sections.
  std::string text = build(app, {"ghost", "bare", "lib"});
  EXPECT_EQ(after_modules(text, "codebase)*"), kGhostLine + kBareLine + kLibSection);
  // Another workspace's manifest is read, never rewritten.
  auto stored = store::read_manifest(lib->root());
  ASSERT_TRUE(stored);
  // An unchanged last_accessed shows the alias's manifest was read without being saved.
  EXPECT_EQ(stored->last_accessed, lib->manifest().last_accessed);
}

TEST_F(ProjectContextTest, CrossProjectBudget) {
  Workspace app(folder("app"), "app");
  auto lib = make_library(folder("lib"), "lib");
  auto lib2 = make_library(folder("lib2"), "lib2");
  // token_cap 100 gives 25 bytes: the first section passes it, the second is never read.
  // Lines of unregistered aliases do not trigger the check on their own.
  app.profile("token_cap = 100\n");
  // After lib passes the budget, lib2 gets only the truncation note.
  EXPECT_EQ(after_modules(build(app, {"ghost", "lib", "lib2"}), "codebase)*"),
            kGhostLine + kLibSection + kTruncated);
  app.profile("profile = claude\ntoken_cap = 100\n");
  // A repeated alias is printed twice, and with no section read the truncation note never appears.
  EXPECT_EQ(after_modules(build(app, {"ghost", "ghost"}), "codebase)*"), kGhostLine + kGhostLine);
  // Within budget both sections follow each other with no note.
  app.profile("token_cap = 100000\n");
  std::string both = after_modules(build(app, {"lib", "lib2"}), "codebase)*");
  // A large cap lets both sections through with no truncation note.
  EXPECT_EQ(both.find(kTruncated), std::string::npos);
  EXPECT_NE(both.find("## 🔗 Cross-Project: `lib2`"), std::string::npos);
}

TEST_F(ProjectContextTest, AliasIndexThatCannotBeOpenedFailsTheBuild) {
  Workspace app(folder("app"), "app");
  Workspace lib(folder("lib"), "lib");
  register_workspace(lib);
  fs::create_directories(lib.root() / ".tavrin" / "index.sqlite");
  // The app's own sections are fine, yet an alias index that fails to open fails the whole build
  // with that alias's path.
  auto text = build_project_context(app.root(), {"lib"});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "Cannot open local DB: " + (lib.root() / ".tavrin" / "index.sqlite").string());
}

TEST_F(ProjectContextTest, ParentMutationsOfTheLast48Hours) {
  Workspace app(folder("app"), "app");
  Workspace core(folder("core"), "core");
  Workspace quiet(folder("quiet"), "quiet");
  for (const Workspace* w : {&app, &core, &quiet}) register_workspace(*w);

  auto pool = store::open_dependency_db();
  ASSERT_TRUE(pool) << pool.error().full();
  const std::string app_id = app.manifest().id;
  for (const std::string& parent : {core.manifest().id, quiet.manifest().id, std::string("orphan-id")})
    ASSERT_TRUE(store::link_dependency(*pool, parent, app_id));

  const Timestamp now = now_utc();
  auto hours_ago = [&](int h) {
    // Stamps are written with +00:00 and microseconds; the block shows them cut to seconds.
    return format_rfc3339(now - std::chrono::hours(h), UtcSuffix::PlusZero, Fraction::Micros);
  };
  auto snapshot = [&](const std::string& project, const std::string& name,
                      std::optional<std::string> changed_at) {
    auto done = pool->execute(
        "INSERT INTO signature_snapshots (id, project_id, symbol_name, symbol_type, "
        "signature_hash, last_seen_at, changed_at) VALUES (?1, ?2, ?3, 'function', 'h', ?4, ?5)",
        project + name, project, name, hours_ago(0), changed_at);
    ASSERT_TRUE(done) << done.error().full();
  };
  // Only changes within 48 hours count: 47 hours is in, 49 out, and a NULL changed_at never
  // counts.
  snapshot(core.manifest().id, "inside", hours_ago(47));
  snapshot(core.manifest().id, "outside", hours_ago(49));
  snapshot(core.manifest().id, "never_changed", std::nullopt);
  snapshot(core.manifest().id, "newest", hours_ago(1));
  // quiet's only change is 72 hours old, so quiet gets no heading at all.
  snapshot(quiet.manifest().id, "old", hours_ago(72));
  snapshot("orphan-id", "lost", hours_ago(2));
  // Another project's changes are not this project's parents'.
  snapshot(app_id, "own", hours_ago(1));

  // The first 19 characters are the date and time to the second, e.g. "2026-03-01T11:00:00",
  // without fraction or offset.
  auto second = [&](int h) { return hours_ago(h).substr(0, 19); };
  const std::string heading_tail =
      "`\n> *Detected within last 48 hours — review before building*\n\n";
  // Within a parent, changes are listed newest first: newest (1 h) before inside (47 h).
  EXPECT_EQ(after_modules(build(app), "codebase)*"),
            "\n---\n## ⚠️ Parent Interface Mutations: `core" + heading_tail +
                "* `newest` (function) — signature changed at `" + second(1) + "`\n"
                "* `inside` (function) — signature changed at `" + second(47) + "`\n"
                // A parent that is not registered is shown by its id.
                "\n---\n## ⚠️ Parent Interface Mutations: `orphan-id" + heading_tail +
                "* `lost` (function) — signature changed at `" + second(2) + "`\n");
}

// A count is taken again exactly when the file may hold another one: another
// connection's commit, or a table made or dropped; never while nobody wrote.
TEST(UnitCountMemoTest, CountsAgainOnlyWhenTheFileChanged) {
  TempDir dir;
  // Two connections to one file let a commit by the other be seen as a change the memo must
  // notice.
  auto conn = store::Connection::open(dir / "i.sqlite").value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
  auto other = store::Connection::open(dir / "i.sqlite").value();
  UnitCountMemo memo;
  int taken = 0;
  auto count = [&]() -> int64_t {
    // Each count runs in a deferred transaction on conn, the way the memo is called in the block
    // build.
    auto tx = store::Transaction::begin(conn, store::Transaction::Lock::Deferred).value();
    return memo
        .count(conn,
               [&]() -> Result<int64_t> {
                 ++taken;
                 return TRY(conn.query_one("SELECT COUNT(*) FROM t")).int64(0);
               })
        .value();
  };
  EXPECT_EQ(count(), 0);
  // Nothing was written between the two calls, so the second reuses the stored count and the
  // lambda runs once.
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(taken, 1);

  // A commit by the other connection changes the file, so the next count runs the lambda again.
  ASSERT_TRUE(other.exec("INSERT INTO t VALUES (1), (2)"));
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(taken, 2);

  // The connection's own schema change moves no data_version; its cookie tells.
  ASSERT_TRUE(conn.exec("CREATE TABLE u(y)"));
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(taken, 3);

  // Another connection is counted for on its own.
  auto third = store::Connection::open(dir / "i.sqlite").value();
  // The comma expression bumps taken and yields 7; the third connection has no stored count, so
  // its lambda runs.
  EXPECT_EQ(memo.count(third, [&]() -> Result<int64_t> { return ++taken, 7; }).value(), 7);
  // conn's stored count is still valid and is reused, leaving taken at 4.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(taken, 4);
}

}  // namespace
}  // namespace tavrin::context
