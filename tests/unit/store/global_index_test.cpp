#include "store/global_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "common/console.h"
#include "common/ids.h"
#include "store/dependency.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets (or unsets, with nullopt) environment variables for one scope.
class ScopedEnv {
 public:
  using Values = std::map<std::string, std::optional<std::string>>;
  explicit ScopedEnv(const Values& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class GlobalIndexTest : public ::testing::Test {
 protected:
  GlobalIndexTest()
      : env_(ScopedEnv::Values{{"HOME", home().string()},
              {"COMPUTERNAME", "desk"},
              {"HOSTNAME", std::nullopt},
              {"USERNAME", "ada"},
              {"USER", std::nullopt}}) {
    console::set_color_enabled(false);
  }
  ~GlobalIndexTest() override { console::set_color_enabled(std::nullopt); }

  fs::path home() const { return dir_ / "home"; }
  fs::path index_file() const { return home() / ".tavrin" / "global_index.sqlite"; }

  TavrinManifest manifest(const std::string& name, const fs::path& root,
                          std::vector<std::string> tags = {}) {
    auto m = new_manifest(name, root, "rust");
    m.tags = std::move(tags);
    return m;
  }

  void do_register(const TavrinManifest& m) {
    auto done = register_project(m);
    ASSERT_TRUE(done) << done.error().full();
  }

  std::vector<ProjectRecord> projects() {
    auto pool = open_global_index();
    EXPECT_TRUE(pool) << pool.error().full();
    auto rows = pool->query("SELECT * FROM projects ORDER BY rowid");
    EXPECT_TRUE(rows) << rows.error().full();
    std::vector<ProjectRecord> out;
    for (const Row& r : *rows) out.push_back(project_record_from_row(r));
    return out;
  }

  std::vector<PathAlias> aliases() {
    auto pool = open_global_index();
    auto rows = pool->query("SELECT project_id, machine_id, local_path FROM path_aliases "
                            "ORDER BY rowid");
    EXPECT_TRUE(rows) << rows.error().full();
    std::vector<PathAlias> out;
    for (const Row& r : *rows) out.push_back({r.text(0), r.text(1), r.text(2)});
    return out;
  }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(GlobalIndexTest, PathIsInTheProfileFolderAndCreatesNothing) {
  auto path = global_index_path();
  ASSERT_TRUE(path) << path.error().full();
  EXPECT_EQ(*path, index_file());
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(GlobalIndexTest, OpenCreatesAPrivateFolderAndTheRegistryTablesOnly) {
  auto pool = open_global_index();
  ASSERT_TRUE(pool) << pool.error().full();
  struct stat st {};
  ASSERT_EQ(::stat((home() / ".tavrin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(index_file()));

  auto tables = pool->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  for (const Row& r : *tables) names.push_back(r.text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"path_aliases", "projects"}));

  std::vector<std::string> columns;
  auto info = pool->query("PRAGMA table_info(projects)");
  ASSERT_TRUE(info);
  for (const Row& r : *info) columns.push_back(r.text("name"));
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "name", "root_path", "tavrin_path", "language",
                                               "last_accessed", "created_at", "tags"}));
  EXPECT_EQ(pool->query_one("PRAGMA busy_timeout")->int64(0), 5000);
  EXPECT_TRUE(open_global_index());  // again: idempotent
}

TEST_F(GlobalIndexTest, OpenFailsClearlyWhenTheFolderCannotBeMade) {
  fs::create_directories(home());
  test::write_text(home() / ".tavrin", "a file where the folder belongs");
  auto pool = open_global_index();
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "Failed to create directory: " + (home() / ".tavrin").string());
}

TEST_F(GlobalIndexTest, ConnectNeverCreatesTheFile) {
  auto missing = connect_global_index();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to open global database");
  EXPECT_EQ(missing.error().chain().back(), "unable to open database file");
  EXPECT_FALSE(fs::exists(index_file()));
  EXPECT_FALSE(fs::exists(home() / ".tavrin"));
  EXPECT_FALSE(connect_global_index_read_only());

  // A file made by the dependency opener alone: connecting works, `projects` is absent.
  ASSERT_TRUE(open_dependency_db());
  auto pool = connect_global_index();
  ASSERT_TRUE(pool) << pool.error().full();
  EXPECT_EQ(pool->query_one("PRAGMA busy_timeout")->int64(0), 1500);
  auto query = pool->query("SELECT id FROM projects");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), "no such table: projects");
  EXPECT_FALSE(pool->query("SELECT name FROM sqlite_master WHERE name = 'projects'")->size());
}

TEST_F(GlobalIndexTest, RegisterWritesBothRows) {
  auto root = dir_ / "work" / "alpha";
  auto m = manifest("alpha", root, {"cli", "say \"hi\"", "back\\slash"});
  do_register(m);

  auto rows = projects();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, m.id);
  EXPECT_EQ(rows[0].name, "alpha");
  EXPECT_EQ(rows[0].root_path, root.string());
  EXPECT_EQ(rows[0].tavrin_path, (root / ".tavrin").string());
  EXPECT_EQ(rows[0].language, "rust");
  EXPECT_EQ(rows[0].tags, R"(["cli","say \"hi\"","back\\slash"])");
  EXPECT_EQ(rows[0].created_at, rows[0].last_accessed);
  EXPECT_TRUE(rows[0].created_at.ends_with("+00:00")) << rows[0].created_at;

  EXPECT_EQ(aliases(), (std::vector<PathAlias>{{m.id, machine_id(), root.string()}}));

  do_register(manifest("beta", dir_ / "work" / "beta"));
  EXPECT_EQ(projects()[1].tags, "[]");
}

TEST_F(GlobalIndexTest, ReRegisteringARootKeepsItsIdAndCreationTime) {
  auto root = dir_ / "work" / "alpha";
  auto first = manifest("alpha", root);
  do_register(first);
  auto before = projects()[0];

  do_register(first);  // same manifest again: one row each, later access time
  ASSERT_EQ(projects().size(), 1u);
  EXPECT_GE(projects()[0].last_accessed, before.last_accessed);
  EXPECT_EQ(aliases().size(), 1u);

  auto again = manifest("alpha-renamed", root, {"new"});  // initialised afresh: new id
  again.language = "python";
  do_register(again);
  auto rows = projects();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, first.id);
  EXPECT_EQ(rows[0].created_at, before.created_at);
  EXPECT_EQ(rows[0].name, "alpha-renamed");
  EXPECT_EQ(rows[0].language, "python");
  EXPECT_EQ(rows[0].tags, R"(["new"])");
  // The alias row follows the manifest's id, which `projects` does not hold.
  EXPECT_EQ(aliases().size(), 2u);
  EXPECT_EQ(aliases()[1].project_id, again.id);
}

// A project registered under one root and met under another: moved when its old
// folder no longer holds it (the registration follows it), a copy when it still does
// (refused, nothing changed).
TEST_F(GlobalIndexTest, AnIdStoredUnderAnotherRootFollowsAMoveAndRefusesACopy) {
  auto m = manifest("alpha", dir_ / "one");
  do_register(m);
  auto moved = m;
  moved.root_path = dir_ / "two";
  do_register(moved);
  ASSERT_EQ(projects().size(), 1u);
  EXPECT_EQ(projects()[0].id, m.id);
  EXPECT_EQ(projects()[0].root_path, (dir_ / "two").string());
  ASSERT_EQ(aliases().size(), 1u);
  EXPECT_EQ(aliases()[0].local_path, (dir_ / "two").string());

  // The project now stands at "two"; a copy of it at "three" is refused.
  fs::create_directories(dir_ / "two" / ".tavrin");
  ASSERT_TRUE(save_manifest(moved, dir_ / "two"));
  auto copy = m;
  copy.root_path = dir_ / "three";
  auto failed = register_project(copy);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("is already registered for " + (dir_ / "two").string() +
                                          ", which still holds the same project"),
            std::string::npos)
      << failed.error().message();
  ASSERT_EQ(projects().size(), 1u);
  EXPECT_EQ(projects()[0].root_path, (dir_ / "two").string());
  EXPECT_EQ(aliases()[0].local_path, (dir_ / "two").string());
}

TEST_F(GlobalIndexTest, AFailedAliasUpsertKeepsTheProjectRow) {
  auto pool = open_global_index();
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->exec("CREATE TRIGGER refuse_alias BEFORE INSERT ON path_aliases "
                         "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;"));
  auto failed = register_project(manifest("alpha", dir_ / "alpha"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "Failed to register path alias: forced failure");
  EXPECT_EQ(projects().size(), 1u);
  EXPECT_TRUE(aliases().empty());
}

TEST_F(GlobalIndexTest, RegistersTheResolvedRootAndNamesAMismatch) {
  auto resolved = dir_ / "real";
  auto m = manifest("alpha", dir_ / "stale-copy");
  auto done = register_project(m, resolved);
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(projects()[0].root_path, resolved.string());
  EXPECT_EQ(projects()[0].tavrin_path, (resolved / ".tavrin").string());
  EXPECT_EQ(aliases()[0].local_path, resolved.string());

  auto warning = root_mismatch_warning(m, resolved);
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find((dir_ / "stale-copy").string()), std::string::npos);
  EXPECT_NE(warning->find(resolved.string()), std::string::npos);
  EXPECT_TRUE(warning->starts_with("⚠️"));

  fs::create_directories(resolved);
  EXPECT_FALSE(root_mismatch_warning(manifest("a", resolved), resolved));
  EXPECT_FALSE(root_mismatch_warning(manifest("a", resolved / ""), resolved));
  EXPECT_FALSE(root_mismatch_warning(manifest("a", resolved / "sub" / ".."), resolved));
}

TEST(MachineId, FollowsTheEnvironmentVariables) {
  using Env = ScopedEnv::Values;
  struct Case {
    Env env;
    std::string identity;
  };
  const std::optional<std::string> unset;
  std::vector<Case> cases = {
      {{{"COMPUTERNAME", "WIN-PC"}, {"HOSTNAME", "linux"}, {"USERNAME", "ada"}, {"USER", "bob"}},
       "WIN-PC:ada"},
      {{{"COMPUTERNAME", unset}, {"HOSTNAME", "linux"}, {"USERNAME", unset}, {"USER", "bob"}},
       "linux:bob"},
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "linux"}, {"USERNAME", ""}, {"USER", "bob"}}, ":"},
      {{{"COMPUTERNAME", unset}, {"HOSTNAME", unset}, {"USERNAME", unset}, {"USER", unset}},
       "unknown-host:unknown-user"},
      {{{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "linux"}, {"USERNAME", unset}, {"USER", unset}},
       "linux:unknown-user"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    std::string id = machine_id();
    EXPECT_EQ(id, sha256_hex(c.identity).substr(0, 16)) << c.identity;
    EXPECT_EQ(id.size(), 16u);
  }
}

TEST_F(GlobalIndexTest, OneProjectOnTwoMachinesHasTwoAliases) {
  auto m = manifest("alpha", dir_ / "alpha");
  do_register(m);
  {
    ScopedEnv other(ScopedEnv::Values{{"COMPUTERNAME", "laptop"}});
    do_register(m);
  }
  auto rows = aliases();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].machine_id, rows[1].machine_id);
}

TEST_F(GlobalIndexTest, AliasRootPathIsExactAndTakesTheFirstRegistered) {
  do_register(manifest("shared", dir_ / "first"));
  do_register(manifest("shared", dir_ / "second"));
  do_register(manifest("Other", dir_ / "other"));

  auto found = alias_root_path("shared");
  ASSERT_TRUE(found) << found.error().full();
  EXPECT_EQ(*found, dir_ / "first");

  for (const char* alias : {"other", "SHARED", "shared ", "missing"}) {
    auto missing = alias_root_path(alias);
    ASSERT_FALSE(missing) << alias;
    EXPECT_EQ(missing.error().full(), fmt::format("No project found with alias '{}'. Run tavrin "
                                                  "list to see all workspaces.",
                                                  alias));
  }
  // Quotes in an alias are data, not SQL.
  EXPECT_FALSE(alias_root_path("x' OR '1'='1"));
}

}  // namespace
}  // namespace tavrin::store
