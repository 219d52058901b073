#include "store/graph.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/dependency.h"
#include "store/global_index.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;

class WorkspaceGraphRead : public ::testing::Test {
 protected:
  void SetUp() override {
    home_env_.emplace("HOME", (dir_ / "home").string());
  }
  void TearDown() override {
    home_env_.reset();
  }
  std::string project(const std::string& name) {
    auto m = new_manifest(name, dir_ / name, "rust");
    EXPECT_TRUE(register_project(m));
    return m.id;
  }
  test::TempDir dir_;
  std::optional<test::ScopedEnv> home_env_;
};

TEST_F(WorkspaceGraphRead, ARegistryWithoutDependencyTablesHasNoArcs) {
  std::string a = project("a");
  auto global = connect_global_index().value();
  auto graph = read_workspace_graph(global);
  ASSERT_TRUE(graph) << graph.error().full();
  ASSERT_EQ(graph->projects.size(), 1u);
  EXPECT_EQ(graph->projects[0].name, "a");
  EXPECT_TRUE(graph->arcs.empty());
  auto children = child_workspaces(global, a);
  ASSERT_TRUE(children) << children.error().full();
  EXPECT_TRUE(children->empty());

  // Children come by name whatever the order of linking; unregistered ids drop out.
  std::string z = project("z"), m = project("m");
  auto deps = open_dependency_db().value();
  ASSERT_TRUE(link_dependency(deps, a, z));
  ASSERT_TRUE(link_dependency(deps, a, "ghost"));
  ASSERT_TRUE(link_dependency(deps, a, m));
  auto linked = child_workspaces(global, a).value();
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0].name, "m");
  EXPECT_EQ(linked[1].name, "z");
  EXPECT_EQ(read_workspace_graph(global)->arcs.size(), 3u);
}

TEST(PathInWorkspace, RelativeOnlyInsideTheRoot) {
  EXPECT_EQ(path_in_workspace("/w/app/src/a.rs", "/w/app"), "src/a.rs");
  EXPECT_EQ(path_in_workspace("/w/app/src/a.rs", "/w/app/"), "src/a.rs");
  EXPECT_EQ(path_in_workspace("/w/application/a.rs", "/w/app"), "/w/application/a.rs");
  EXPECT_EQ(path_in_workspace("relative/a.rs", "/w/app"), "relative/a.rs");
}

}  // namespace
}  // namespace tavrin::store
