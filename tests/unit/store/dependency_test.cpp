/*
 * Tests the dependency store: opening its database, looking up projects by alias, linking and
 * unlinking arcs between projects, querying neighbours and listing recent signature changes. Each
 * test runs with HOME pointed into its own temporary folder, so the global index file starts out
 * absent. The fixture helpers register projects, read back every arc and insert signature
 * snapshots directly with SQL. Most steps call pool() again instead of keeping one, so each check
 * opens the database anew.
 */
#include "store/dependency.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/console.h"
#include "common/time.h"
#include "store/global_index.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class DependencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points at a subfolder of the temp dir, so every store path derived from it stays inside
    // this test's folder; the folder itself is not created here.
    home_env_.emplace("HOME", (dir_ / "home").string());
    // Colour is forced off for the test and handed back to its default (nullopt) in TearDown, so
    // error text compared as plain strings carries no colour codes.
    console::set_color_enabled(false);
  }
  void TearDown() override {
    // Destroying the ScopedEnv restores HOME as it was before the test.
    home_env_.reset();
    console::set_color_enabled(std::nullopt);
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void.
  DatabasePool pool() {
    auto p = open_dependency_db();
    EXPECT_TRUE(p) << p.error().full();
    return std::move(*p);
  }

  // Registers a project and gives its id.
  std::string project(const std::string& name) {
    // The manifest path is dir_/name. Registering the same name twice yields two distinct
    // projects, which AliasLookups relies on.
    auto m = new_manifest(name, dir_ / name, "rust");
    auto done = register_project(m);
    EXPECT_TRUE(done) << done.error().full();
    return m.id;
  }

  std::vector<DependencyArc> arcs() {
    auto all = all_dependency_arcs(pool());
    EXPECT_TRUE(all) << all.error().full();
    // Returns an empty list on failure, so callers' size checks fail instead of crashing.
    return all ? *all : std::vector<DependencyArc>{};
  }

  void snapshot(const std::string& project_id, const std::string& name,
                std::optional<std::string> changed_at) {
    // Bypasses any store API. The id is "project/name", the type is always 'function' and the hash
    // is 'h'. last_seen_at is now, and a nullopt changed_at is stored as NULL.
    auto done = pool().execute(
        "INSERT INTO signature_snapshots (id, project_id, symbol_name, symbol_type, "
        "signature_hash, last_seen_at, changed_at) VALUES (?1, ?2, ?3, 'function', 'h', ?4, ?5)",
        project_id + "/" + name, project_id, name, format_rfc3339(now_utc()), changed_at);
    ASSERT_TRUE(done) << done.error().full();
  }

  static std::string hours_ago(double hours) {
    // Turns fractional hours into nanoseconds before subtracting from now; for example, 0.01 hours
    // becomes 36 seconds.
    auto delta = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::ratio<3600>>(hours));
    return format_rfc3339(now_utc() - delta);
  }

  TempDir dir_;
  std::optional<test::ScopedEnv> home_env_;
};

TEST_F(DependencyTest, OpenerCreatesItsOwnTablesWithTheShortTimeout) {
  auto p = pool();
  auto tables = p.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  for (const Row& r : *tables) names.push_back(r.text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"signature_snapshots", "workspace_dependencies"}));
  // The busy timeout is 1500 milliseconds, the short wait named in the test.
  EXPECT_EQ(p.query_one("PRAGMA busy_timeout")->int64(0), 1500);
  EXPECT_EQ(p.query_one("PRAGMA foreign_keys")->int64(0), 1);

  // Both halves live side by side in one file.
  ASSERT_TRUE(open_global_index());
  EXPECT_TRUE(open_dependency_db());
  // The global index adds its own two tables to the same file, giving four in all.
  EXPECT_EQ(pool().query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")->int64(0), 4);
}

// A server keeps one pool on the global index: none while there is no file (and none
// is made), the same pool call after call, and a new one once another file is put in
// its place.
TEST_F(DependencyTest, KeptPoolFollowsTheFileAtItsPathAndCreatesNone) {
  SharedDependencyDb kept;
  auto none = kept.pool();
  ASSERT_TRUE(none) << none.error().full();
  // The call succeeds but holds no pool, because there is no file yet.
  EXPECT_FALSE(*none);
  const fs::path path = *global_index_path();
  EXPECT_FALSE(fs::exists(path));

  const std::string first = project("first");
  auto held = kept.pool().value();
  ASSERT_TRUE(held);
  // Asking again returns the very same pool, not a fresh one.
  EXPECT_TRUE(held->same_pool(*kept.pool().value()));
  EXPECT_EQ(lookup_project_by_alias(*held, "first")->id, first);

  // Another global index renamed into place: its rows, on a pool of its own.
  const fs::path aside = dir_ / "aside.sqlite";
  // The copy is made while the held pool is still open on the original file.
  fs::copy_file(path, aside);
  {
    auto other = DatabasePool::open(aside).value();
    ASSERT_TRUE(other.execute("UPDATE projects SET name = 'renamed'"));
  }
  // Renaming over the path swaps the file underneath, and the next pool() call notices and opens a
  // new pool.
  fs::rename(aside, path);
  auto after = kept.pool().value();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->same_pool(*held));
  EXPECT_TRUE(lookup_project_by_alias(*after, "renamed"));

  fs::remove(path);
  // Once the file is removed, pool() is empty again and does not recreate the file.
  EXPECT_FALSE(kept.pool().value().has_value());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(DependencyTest, OpenerFailsClearlyWhenTheFolderCannotBeMade) {
  fs::create_directories(dir_ / "home");
  // A plain file where the .tavrin folder belongs makes directory creation fail.
  test::write_text(dir_ / "home" / ".tavrin", "not a folder");
  auto p = open_dependency_db();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "Failed to create directory: " + (dir_ / "home" / ".tavrin").string());
}

TEST_F(DependencyTest, AliasLookups) {
  auto p = pool();
  auto before_registry = lookup_project_by_alias(p, "alpha");
  ASSERT_FALSE(before_registry);
  // The second entry of the error chain carries SQLite's own message.
  EXPECT_EQ(before_registry.error().message(), "Global index lookup failed");
  EXPECT_EQ(before_registry.error().chain()[1], "no such table: projects");

  auto alpha = project("alpha");
  project("alpha");  // a second project of the same name comes later in storage order
  auto found = lookup_project_by_alias(p, "alpha");
  ASSERT_TRUE(found) << found.error().full();
  // With two projects named alpha, the one registered first is returned.
  EXPECT_EQ(*found, (ProjectRef{alpha, "alpha"}));
  EXPECT_EQ(*resolve_alias("alpha"), alpha);

  // Matching is case-sensitive, and an empty alias fails with the same message as an unknown one.
  for (const char* alias : {"Alpha", "beta", ""}) {
    auto missing = resolve_alias(alias);
    ASSERT_FALSE(missing) << alias;
    EXPECT_EQ(missing.error().full(),
              fmt::format("No project found with alias '{}'. Run tavrin list to see registered "
                          "workspaces.",
                          alias));
  }
}

TEST_F(DependencyTest, LinkingTwiceKeepsOneArcWithItsFirstId) {
  auto lib = project("lib");
  auto app = project("app");
  auto first = link_dependency(pool(), lib, app);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(first->parent_id, lib);
  EXPECT_EQ(first->child_id, app);

  auto second = link_dependency(pool(), lib, app);
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(second->id, first->id);
  // Only the id is required to match; created_at must simply not go backwards.
  EXPECT_GE(second->created_at, first->created_at);
  auto all = arcs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], *second);

  // The reverse direction is a separate arc; cycles are allowed.
  ASSERT_TRUE(link_dependency(pool(), app, lib));
  EXPECT_EQ(arcs().size(), 2u);
}

TEST_F(DependencyTest, SelfLinksAreRefusedAndWriteNothing) {
  auto lib = project("lib");
  auto self = link_dependency(pool(), lib, lib);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().full(), "A project cannot depend on itself.");
  EXPECT_TRUE(arcs().empty());
}

TEST_F(DependencyTest, UnlinkRemovesOneDirectionAndSaysWhenThereWasNothing) {
  auto lib = project("lib");
  auto app = project("app");
  ASSERT_TRUE(link_dependency(pool(), lib, app));
  ASSERT_TRUE(link_dependency(pool(), app, lib));

  auto removed = unlink_dependency(pool(), lib, app);
  ASSERT_TRUE(removed) << removed.error().full();
  EXPECT_TRUE(*removed);
  auto left = arcs();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].parent_id, app);

  auto again = unlink_dependency(pool(), lib, app);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(DependencyTest, ParentIdsAndNeighbours) {
  auto core = project("core");
  auto util = project("util");
  auto app = project("app");
  auto tool = project("tool");
  ASSERT_TRUE(link_dependency(pool(), core, app));
  ASSERT_TRUE(link_dependency(pool(), util, app));
  // A parent id need not belong to a registered project.
  ASSERT_TRUE(link_dependency(pool(), "never-registered", app));
  ASSERT_TRUE(link_dependency(pool(), app, tool));

  auto parents = parent_ids_of(app);
  ASSERT_TRUE(parents) << parents.error().full();
  std::sort(parents->begin(), parents->end());
  std::vector<std::string> expected{core, util, "never-registered"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*parents, expected);

  auto none = parent_ids_of(core);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto around = dependency_neighbours(pool(), app);
  ASSERT_TRUE(around) << around.error().full();
  std::sort(around->parents.begin(), around->parents.end());
  // Neighbours are reported by name, so the unregistered parent drops out, leaving only core and
  // util.
  EXPECT_EQ(around->parents, (std::vector<std::string>{"core", "util"}));  // registered only
  EXPECT_EQ(around->children, (std::vector<std::string>{"tool"}));
}

TEST_F(DependencyTest, RecentMutationsHonourTheCutOffNewestFirst) {
  // A NULL changed_at is never counted as a mutation.
  snapshot("p1", "never_changed", std::nullopt);
  snapshot("p1", "two_hours", hours_ago(2));
  snapshot("p1", "within", hours_ago(47));
  snapshot("p1", "fresh", hours_ago(0.01));
  // With a 48-hour cut-off, 47 hours ago is inside the window and 49 hours ago is outside.
  snapshot("p1", "too_old", hours_ago(49));
  snapshot("p2", "other_project", hours_ago(1));

  // Rows of other projects (p2 here) are excluded.
  auto recent = recent_mutations("p1", 48);
  ASSERT_TRUE(recent) << recent.error().full();
  std::vector<std::string> names;
  for (const auto& m : *recent) names.push_back(m.symbol_name);
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "two_hours", "within"}));
  EXPECT_EQ((*recent)[0].symbol_type, "function");
  // At least 19 characters means a full date and time, as in YYYY-MM-DDTHH:MM:SS.
  EXPECT_GE((*recent)[0].changed_at.size(), 19u);

  auto empty = recent_mutations("nobody", 48);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(DependencyTest, RecentMutationsRefuseOutOfRangeHours) {
  // A negative count, one past the maximum and the largest int64 are each refused with the same
  // message format.
  for (int64_t hours : {int64_t{-1}, kMaxMutationHours + 1, std::numeric_limits<int64_t>::max()}) {
    auto r = recent_mutations("p1", hours);
    ASSERT_FALSE(r) << hours;
    EXPECT_EQ(r.error().full(),
              fmt::format("Hour count out of range: {} (expected 0 to 1000000)", hours));
  }
  // Both ends of the range, 0 and kMaxMutationHours, are accepted.
  EXPECT_TRUE(recent_mutations("p1", kMaxMutationHours));
  EXPECT_TRUE(recent_mutations("p1", 0));
}

}  // namespace
}  // namespace tavrin::store
