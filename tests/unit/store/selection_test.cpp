#include "store/selection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

TEST(SkippedByIndexRules, TestsOnlyThePathBelowTheRoot) {
  const fs::path root = "/work/target/app.git";  // the root's own part never counts
  struct Case {
    const char* below;
    bool skipped;
  } cases[] = {
      {"src/main.rs", false},         {"target/debug/app.rs", true}, {"src/target.rs", false},
      {".git/config", true},          {".github/ci.yml", true},      {".gitignore", true},
      {".tavrin/index.sqlite", true}, {"notes.tmp", true},           {"notes.tmp.rs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(skipped_by_index_rules(root / c.below, root), c.skipped) << c.below;
}

// What the walk, the daemon and the prune agree on: every file of the table is
// taken by select_sources exactly when belongs_in_index says it belongs.
TEST(Selection, TakesASourceFileOnlyWhenEveryRuleLetsItThrough) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / ".git");  // ignore files apply inside a repository
  write_text(root / ".gitignore", "build/\nsecret.py\n");
  struct Case {
    const char* rel;
    bool taken;
  } cases[] = {
      {"src/main.rs", true},       {"app/views.py", true},      {"web/App.tsx", true},
      {"lib/client.dart", true},   {".env", false},             {"README.md", false},
      {"Tavrin.toml", false},      {"logo.png", false},         {"app/urls.py~", false},
      {"CLAUDE.md", false},        {".cursorrules", false},     {"queries/x.scm", false},
      {"build/out.rs", false},     {"app/secret.py", false},    {"target/debug/x.rs", false},
      {".github/ci.py", false},    {"notes.py.tmp", false},     {"Makefile", false},
  };
  for (const auto& c : cases) write_text(root / c.rel, "x = 1\n");
  // A link to a source file inside the root is taken under its own name; one
  // whose target lies outside is not.
  TempDir outside;
  write_text(outside / "far.py", "x = 1\n");
  fs::create_symlink(root / "src/main.rs", root / "src/alias.rs");
  fs::create_symlink(outside / "far.py", root / "far.py");

  SourceSelection selection = select_sources(root);
  IgnoreMatcher ignore(root);
  auto taken = [&](const fs::path& p) {
    return std::find(selection.files.begin(), selection.files.end(), p) != selection.files.end();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taken(root / c.rel), c.taken) << c.rel;
    EXPECT_EQ(belongs_in_index(root / c.rel, root, ignore), c.taken) << c.rel;
  }
  EXPECT_TRUE(taken(root / "src/alias.rs"));
  EXPECT_TRUE(belongs_in_index(root / "src/alias.rs", root, ignore));
  EXPECT_FALSE(taken(root / "far.py"));
  EXPECT_FALSE(belongs_in_index(root / "far.py", root, ignore));
  // Gone, a folder, or stored under another root: no longer belongs.
  EXPECT_FALSE(belongs_in_index(root / "src/gone.rs", root, ignore));
  fs::create_directories(root / "pkg.py");
  EXPECT_FALSE(belongs_in_index(root / "pkg.py", root, ignore));
  EXPECT_FALSE(belongs_in_index(outside / "far.py", root, ignore));
}

TEST(Selection, CountsEveryLanguageTheWalkMeetsEvenWhereItIndexesNothing) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  write_text(root / "a.py", "");
  write_text(root / "b.py", "");
  write_text(root / "target/c.rs", "");  // counted, never indexed
  write_text(root / "d.rs", "");
  write_text(root / "notes.md", "");
  SourceSelection selection = select_sources(root);
  EXPECT_EQ(selection.census["python"], 2u);
  EXPECT_EQ(selection.census["rust"], 2u);
  EXPECT_EQ(selection.files.size(), 3u);
}

}  // namespace
}  // namespace tavrin::store
