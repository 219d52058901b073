#include "context/graph_view.h"

#include <gtest/gtest.h>

#include <map>

#include "common/console.h"

namespace tavrin::context {
namespace {

using store::ImpactTrace;
using store::WorkspaceGraph;

const Timestamp kNow = *parse_rfc3339("2025-06-01T12:00:00+00:00");

std::string ago(int64_t seconds) { return format_rfc3339(kNow - std::chrono::seconds(seconds)); }

class GraphView : public ::testing::Test {
 protected:
  void SetUp() override { console::set_color_enabled(false); }
  void TearDown() override { console::set_color_enabled(std::nullopt); }

  // Projects named by their ids, all accessed an hour ago, with the given arcs.
  static WorkspaceGraph graph(const std::vector<std::string>& names,
                              const std::vector<std::pair<std::string, std::string>>& arcs) {
    WorkspaceGraph g;
    for (const auto& n : names) g.projects.push_back({n, n, "/w/" + n, "rust", ago(3600)});
    g.arcs = arcs;
    return g;
  }
  std::string render(const WorkspaceGraph& g, std::map<std::string, IntentLog> logs = {}) {
    return render_workspace_graph(
        g,
        [&](const std::string& root) -> std::optional<IntentLog> {
          auto it = logs.find(root);
          if (it == logs.end()) return std::nullopt;
          return it->second;
        },
        kNow);
  }
};

const std::string kHeading = "\n◈ TAVRIN TOPOLOGICAL MEMORY GRAPH\n\n";

std::string line(const std::string& prefix, const std::string& name) {
  return prefix + name + " (rust | 1h ago)\n";
}

TEST_F(GraphView, TreeShapes) {
  const struct {
    const char* name;
    std::vector<std::string> projects;
    std::vector<std::pair<std::string, std::string>> arcs;
    std::string body;
  } cases[] = {
      {"no arcs: roots by name", {"b", "a"}, {}, line("", "a") + line("", "b")},
      {"the last child gets the same connector", {"A", "C", "B"}, {{"A", "C"}, {"A", "B"}},
       line("", "A") + line("├── ", "B") + line("├── ", "C")},
      {"an ancestor with a later sibling draws a bar", {"A", "B", "C", "D"},
       {{"A", "B"}, {"B", "D"}, {"A", "C"}},
       line("", "A") + line("├── ", "B") + line("│   ├── ", "D") + line("├── ", "C")},
      {"an ancestor without one draws spaces", {"A", "B", "D"}, {{"A", "B"}, {"B", "D"}},
       line("", "A") + line("├── ", "B") + line("    ├── ", "D")},
      {"a diamond prints the shared child once", {"A", "B", "C", "D"},
       {{"A", "B"}, {"A", "C"}, {"B", "D"}, {"C", "D"}},
       line("", "A") + line("├── ", "B") + line("│   ├── ", "D") + line("├── ", "C")},
      {"two roots sharing a child", {"R2", "R1", "K"}, {{"R2", "K"}, {"R1", "K"}},
       line("", "R1") + line("├── ", "K") + line("", "R2")},
      // Workspaces that no root reaches still show: after the roots, the first of them
      // by name starts a tree of its own.
      {"a cycle with no root starts at its first name", {"B", "A"}, {{"A", "B"}, {"B", "A"}},
       line("", "A") + line("├── ", "B")},
      {"a cycle beside a root comes after the roots", {"Y", "Z", "X"}, {{"X", "Y"}, {"Y", "X"}},
       line("", "Z") + line("", "X") + line("├── ", "Y")},
      {"a cycle below a root is printed once", {"R", "A", "B"}, {{"R", "A"}, {"A", "B"}, {"B", "A"}},
       line("", "R") + line("├── ", "A") + line("    ├── ", "B")},
      {"an unregistered child or parent is passed over", {"A"}, {{"A", "ghost"}, {"ghost", "A"}},
       line("", "A")},
      {"an unregistered child beside a registered one", {"A", "B"}, {{"A", "ghost"}, {"A", "B"}},
       line("", "A") + line("├── ", "B")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(graph(c.projects, c.arcs)), kHeading + c.body + "\n") << c.name;

  // A registered name is shown on its own line, without its control characters.
  EXPECT_EQ(render(graph({"a\n├── forged\x1b[2J"}, {})), kHeading + line("", "a\uFFFD├── forged\uFFFD[2J") + "\n");

  EXPECT_EQ(render({}),
            "\nℹ No workspaces registered. Use tavrin power-up <path> --alias <name> to add projects.\n\n");
}

TEST_F(GraphView, FocusLevelsAndNameStyles) {
  auto log = [](std::vector<uint32_t> scores) {
    IntentLog l{"t", {}};
    for (auto s : scores) l.entries.push_back({"f", s, "t"});
    return l;
  };
  const Timestamp long_ago = kNow - std::chrono::hours(1000);
  EXPECT_EQ(focus_level(log({10, 100}), long_ago, kNow), "HIGH");
  EXPECT_EQ(focus_level(log({50, 10}), long_ago, kNow), "MEDIUM");
  EXPECT_EQ(focus_level(log({10}), kNow, kNow), "LOW");
  EXPECT_EQ(focus_level(log({}), kNow, kNow), "LOW");
  const struct {
    int64_t age;
    const char* level;
  } ages[] = {{-30, "HIGH"}, {119, "HIGH"}, {120, "MEDIUM"}, {599, "MEDIUM"}, {600, "LOW"}};
  for (const auto& a : ages)
    EXPECT_EQ(focus_level(std::nullopt, kNow - std::chrono::seconds(a.age), kNow), a.level) << a.age;

  console::set_color_enabled(true);
  WorkspaceGraph g;
  g.projects = {{"1", "hot", "/w/hot", "go", ago(5000)},
                {"2", "warm", "/w/warm", "go", ago(5000)},
                {"3", "recent", "/w/recent", "go", ago(48 * 3600)},
                {"4", "stale", "/w/stale", "go", ago(48 * 3600 + 1)},
                {"5", "fresh", "/w/fresh", "go", "not a time"}};
  std::string out = render(g, {{"/w/hot", log({100})}, {"/w/warm", log({50})}});
  EXPECT_NE(out.find("\x1b[1;36mhot [ACTIVE FOCUS]\x1b[0m \x1b[2m(go | 1h ago)\x1b[0m\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[1;33mwarm\x1b[0m "), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[37mrecent\x1b[0m \x1b[2m(go | 48h ago)\x1b[0m\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[2mstale\x1b[0m "), std::string::npos) << out;
  // A last access that cannot be read counts as now.
  EXPECT_NE(out.find("\x1b[1;36mfresh [ACTIVE FOCUS]\x1b[0m \x1b[2m(go | just now)\x1b[0m\n"), std::string::npos)
      << out;
}

TEST(GraphAgeText, Steps) {
  const struct {
    int64_t age;
    const char* text;
  } cases[] = {{-5, "just now"}, {59, "just now"}, {60, "1m ago"},      {3599, "59m ago"},
               {3600, "1h ago"}, {3 * 86400, "72h ago"}};
  for (const auto& c : cases) EXPECT_EQ(graph_age_text(c.age), c.text) << c.age;
}

TEST_F(GraphView, TraceReport) {
  ImpactTrace none;
  EXPECT_EQ(render_impact_trace("Cfg", none),
            "\n✗ Symbol 'Cfg' is not registered in any signature snapshots. Run `tavrin analyze` on "
            "the parent workspace first.\n\n");

  ImpactTrace t;
  t.snapshot = ImpactTrace::Snapshot{"p1", "struct", "abc", "2025-01-01T00:00:00+00:00", std::nullopt};
  t.source_name = "core";
  t.source_root = "/w/core";
  const std::string head =
      "\n⚡ CASCADING MUTATION TRACER\n"
      "  Symbol: `Cfg` (struct)\n"
      "  Source: core (/w/core)\n"
      "  Current Hash: `abc`\n"
      "  Last Changed: 2025-01-01T00:00:00+00:00\n"
      "\n🔍 Tracing usages across consumer workspaces...\n\n";
  EXPECT_EQ(render_impact_trace("Cfg", t),
            head + "  ✓ No downstream consumer projects registered for 'core'.\n\n");
  t.has_children = true;
  EXPECT_EQ(render_impact_trace("Cfg", t), head + "  ✓ No downstream usage of 'Cfg' detected in children.\n\n");
  t.consumers = {{"app", {{"src/old.rs", false}, {"src/new.rs", true}}}};
  EXPECT_EQ(render_impact_trace("Cfg", t),
            head +
                "  Consumer Workspace `app`:\n"
                "    ├── src/old.rs  [⚠️ MUTATED] (File out-of-date, modified before parent signature change)\n"
                "    ├── src/new.rs  [✓ Synced] (Modified after parent signature change)\n"
                "\n");
  // Consumer names and paths are stored text: each stays on its line.
  t.consumers = {{"app\n  Consumer Workspace `x`:", {{"src/a\n    ├── b.rs\x07", true}}}};
  EXPECT_EQ(render_impact_trace("Cfg", t),
            head +
                "  Consumer Workspace `app\uFFFD  Consumer Workspace `x`:`:\n"
                "    ├── src/a\uFFFD    ├── b.rs\uFFFD  [✓ Synced] (Modified after parent signature change)\n"
                "\n");
}

}  // namespace
}  // namespace tavrin::context
