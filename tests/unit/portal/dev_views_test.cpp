// The developer views: live figures from the global index, demonstration data when it
// cannot be opened, and the fixed views.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "portal/dev_views.h"
#include "portal/sso_check.h"
#include "portal_fixture.h"
#include "store/global_index.h"

namespace tavrin::portal {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

class DevViews : public PortalHome {
 protected:
  store::DatabasePool index() {
    auto db = store::open_global_index();
    EXPECT_TRUE(db) << db.error().full();
    return std::move(*db);
  }
  void add_project(const store::DatabasePool& db, int n, const std::string& last_accessed,
                   const std::string& tags) {
    auto added = db.execute(
        "INSERT INTO projects (id, name, root_path, tavrin_path, language, last_accessed, "
        "created_at, tags) VALUES (?, ?, ?, ?, 'rust', ?, ?, ?)",
        fmt::format("id-{}", n), fmt::format("p{}", n), fmt::format("/src/p{}", n),
        fmt::format("/src/p{}/.tavrin", n), last_accessed, last_accessed, tags);
    ASSERT_TRUE(added) << added.error().full();
  }
};

TEST_F(DevViews, NoGlobalIndexGivesDemonstrationDataAndCreatesNothing) {
  ordered_json stats = json_of(dev_stats(state()));
  EXPECT_EQ(stats.dump(),
            R"({"ok":true,"data":{"total_projects":7,"total_sessions":142,"total_machines":2,)"
            R"("agents_used":["Antigravity","Claude Code","Grok Code","Cursor"],)"
            R"("total_memory_units":4821}})");
  ordered_json projects = json_of(list_projects(state()));
  ASSERT_EQ(projects["data"].size(), 4u);
  EXPECT_EQ(projects["data"][0].dump(),
            R"({"id":"proj-001","name":"tavrin","language":"rust","root_path":"D:\\Tavrin",)"
            R"("last_accessed":"2026-06-09T08:00:00Z","tags":["enterprise","mcp"],)"
            R"("session_count":87,"agents_used":["Antigravity","Claude Code"]})");
  EXPECT_EQ(projects["data"][3]["id"], "proj-004");
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(DevViews, LiveProjectsNewestFirstAtMostFifty) {
  auto db = index();
  for (int n = 0; n < 60; ++n) add_project(db, n, fmt::format("2026-01-01T00:00:{:02}+00:00", n), "[]");
  ordered_json stats = json_of(dev_stats(state()));
  EXPECT_EQ(stats["data"].dump(),
            R"({"total_projects":60,"total_sessions":0,"total_machines":1,)"
            R"("agents_used":["Antigravity","Claude Code","Cursor"],"total_memory_units":0})");
  ordered_json list = json_of(list_projects(state()))["data"];
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0].dump(),
            R"({"id":"id-59","name":"p59","language":"rust","root_path":"/src/p59",)"
            R"("last_accessed":"2026-01-01T00:00:59+00:00","tags":[],"session_count":0,)"
            R"("agents_used":["Antigravity"]})");
  EXPECT_EQ(list[49]["id"], "id-10");
}

TEST_F(DevViews, TagsAreListedOnlyWhenTheyAreAListOfTexts) {
  auto db = index();
  add_project(db, 1, "2026-01-01T00:00:05+00:00", R"(["web","cli"])");
  add_project(db, 2, "2026-01-01T00:00:04+00:00", "not json");
  add_project(db, 3, "2026-01-01T00:00:03+00:00", "[1,2]");
  add_project(db, 4, "2026-01-01T00:00:02+00:00", R"({"a":"b"})");
  add_project(db, 5, "2026-01-01T00:00:01+00:00", R"(["x"] trailing)");
  ordered_json list = json_of(list_projects(state()))["data"];
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["tags"].dump(), R"(["web","cli"])");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(list[i]["tags"].dump(), "[]") << i;
}

TEST_F(DevViews, FailingStatementsGiveTheLiveShapeEmpty) {
  // A global index made by another opener: the file exists but has no projects table.
  fs::create_directories(data_dir());
  {
    auto conn = store::Connection::open(data_dir() / "global_index.sqlite");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE workspace_dependencies (x TEXT)"));
  }
  EXPECT_EQ(json_of(dev_stats(state()))["data"]["total_projects"], 0);
  EXPECT_EQ(json_of(dev_stats(state()))["data"]["total_machines"], 1);
  EXPECT_EQ(json_of(list_projects(state()))["data"].dump(), "[]");
}

TEST(FixedViews, ContextBriefAgentsMachinesAndSearch) {
  ordered_json brief = json_of(project_context("any/id"))["data"];
  EXPECT_EQ(brief["project_id"], "any/id");
  EXPECT_EQ(brief["project_name"], "Project Export");
  std::string generated = brief["generated_at"];
  EXPECT_TRUE(generated.ends_with("+00:00")) << generated;
  EXPECT_EQ(brief["architectural_decisions"].size(), 3u);
  EXPECT_EQ(brief["active_goals"].size(), 2u);
  EXPECT_EQ(brief["recent_episodes"].size(), 3u);
  std::vector<std::string> keys;
  for (auto& [k, v] : brief.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "project_name", "generated_at",
                                            "agent_history_summary", "architectural_decisions",
                                            "active_goals", "recent_episodes", "brief"}));

  EXPECT_EQ(json_of(project_agents())["data"][1].dump(),
            R"({"agent":"Claude Code","session_count":20,"last_used":"2026-06-07T14:00:00Z",)"
            R"("topics":["license","mcp-tools"]})");
  EXPECT_EQ(json_of(list_machines())["data"][0].dump(),
            R"({"machine_id":"machine-001","hostname":"primary-workstation","projects_count":5,)"
            R"("last_sync":"2026-06-09T08:00:00Z","platform":"Windows 11"})");
  EXPECT_EQ(json_of(memory_search({"two words", 3}))["data"].dump(),
            R"([{"content":"Result for 'two words': Chose SQLite FTS5 for zero-dependency )"
            R"(indexing.","project":"tavrin","timestamp":"2026-06-09","type":"decision"}])");
  EXPECT_EQ(json_of(memory_search({}))["data"][0]["content"],
            "Result for '': Chose SQLite FTS5 for zero-dependency indexing.");
}

TEST(SsoCheck, CorporateDomainsOnlyWhenTheyFollowTheAt) {
  struct Case {
    const char* email;
    const char* normalised;
    const char* domain;  // nullptr: no SSO
  };
  const Case cases[] = {
      {"  Bob@GLOBEX.example\t", "bob@globex.example", "globex.example"},
      {"a@b@initech.example", "a@b@initech.example", "initech.example"},
      {"x@sub.globex.example", "x@sub.globex.example", nullptr},
      {"x@notglobex.example", "x@notglobex.example", nullptr},
      {"@globex.exampl", "@globex.exampl", nullptr},
      {"globex.example", "globex.example", nullptr},
      {"", "", nullptr},
      {"\u00C9MILE@Umbrella.Example", "\u00E9mile@umbrella.example", "umbrella.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    ordered_json data = json_of(sso_check({c.email}))["data"];
    EXPECT_EQ(data["email"], c.normalised);
    EXPECT_EQ(data["requires_sso"], c.domain != nullptr);
    if (c.domain) {
      EXPECT_EQ(data["sso_provider_url"],
                fmt::format("https://sso.{}/sso/saml/login?client_id=tavrin-portal", c.domain));
    } else {
      EXPECT_TRUE(data["sso_provider_url"].is_null());
    }
  }
  EXPECT_EQ(health().body, R"({"ok":true,"service":"tavrin-portal","version":"1.0.0"})");
}

}  // namespace
}  // namespace tavrin::portal
