// `analyze`, `graph` and `graph --trace` over projects made with init and power-up
// and linked with link-deps, checked against what the MCP tool `get_impact_graph` and the context
// block of a child report for the same change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "context/intent.h"
#include "mcp_e2e_support.h"

namespace tavrin::test {
namespace {

using mcp::call_line;
using mcp::json;

// True when `piece` occurs anywhere in `text`; the tests below match whole lines, newlines
// included, so a line's neighbours and exact spacing count.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Sets both the access and modification time of `path` to now plus `from_now`, cut to whole
// seconds; a negative offset such as -1h makes a file older than a change recorded now. The test
// fails when utimensat refuses.
void set_mtime(const fs::path& path, std::chrono::seconds from_now) {
  auto t = std::chrono::system_clock::now() + from_now;
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each test gets its own sandbox; projects are made through `project`, then linked by alias, and
// every command run through `tavrin` must exit 0.
class LinkedProjects : public ::testing::Test {
 protected:
  // This process writes focus logs through the store's own writer; HOME points into
  // the sandbox for the test's lifetime so nothing can reach the real profile.
  void SetUp() override {
    // If HOME was unset, `old_home_` stays empty and TearDown unsets it again instead of leaving
    // the sandbox path behind.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", box.home().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }

  // Writes the given files under a new folder, runs `init` there and then `power-up` with the
  // folder name as alias, so later commands (link-deps, analyze -p) address the project by that
  // name.
  fs::path project(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::path root = box.make_dir(name);
    for (const auto& [rel, text] : files) write_text(root / rel, text);
    auto init = box.tavrin({"init"}, in_dir(root));
    EXPECT_EQ(init.status, 0) << init.out << init.err;
    power_up(root, name);
    return root;
  }
  // Also called after an edit, so the project's index holds the new signatures before `analyze`
  // compares them.
  void power_up(const fs::path& root, const std::string& alias) {
    auto r = box.tavrin({"power-up", root.string(), "-a", alias}, in_dir(root));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  void link(const std::string& parent, const std::string& child) {
    tavrin({"link-deps", "-p", parent, "-c", child});
  }
  // Runs from the sandbox's default directory, not a project's, and treats any non-zero status as
  // a failure, so it suits only commands expected to succeed; error cases call `box.tavrin`
  // directly.
  ProcessResult tavrin(const std::vector<std::string>& args) {
    auto r = box.tavrin(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
  }

  // Declared before `old_home_` and built before SetUp runs, which points HOME at its home folder.
  Sandbox box;
  std::optional<std::string> old_home_;
};

// In a sandbox where no project was ever powered up, both forms of `graph` fail with status 1, and
// neither creates the global database as a side effect.
TEST(GraphFreshHome, NoGlobalIndexIsAnError) {
  Sandbox box;
  for (auto args : {std::vector<std::string>{"graph"}, {"graph", "--trace", "x"}}) {
    auto r = box.tavrin(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Error: Failed to open global database")) << r.err;
  }
  EXPECT_FALSE(fs::exists(box.home() / ".tavrin" / "global_index.sqlite"));
}

TEST_F(LinkedProjects, AChangedSignatureFromAnalyzeToTraceToolAndContext) {
  fs::path core = project("core", {{"src/lib.rs", "pub fn parse_config(path: &str) -> Config { todo!() }\n"
                                                  "pub struct Config { pub name: String }\n"
                                                  "pub fn checksum(data: &[u8]) -> u32 { 0 }\n"}});
  fs::path app = project("app", {{"src/old.rs", "use core::parse_config;\n"},
                                 {"src/new.rs", "fn f() { core::parse_config(\"x\"); }\n"},
                                 {"src/other.rs", "fn unrelated() {}\n"}});
  fs::path tool = project("tool", {{"main.py", "from core import parse_config\n"}});
  link("core", "app");
  link("core", "tool");

  // The first run records every symbol and reports nothing.
  auto first = tavrin({"analyze", "-p", "core"});
  // The three symbols are parse_config, Config and checksum; no earlier snapshot exists, so
  // nothing counts as a mutation.
  EXPECT_TRUE(has(first.out, "  · 3 symbols loaded from parent index\n  ✓ 0 mutation(s) detected in parent\n"))
      << first.out;
  EXPECT_TRUE(has(first.out, "✅ No interface changes detected. All signatures stable.\n")) << first.out;

  // A changed parameter type is one mutation, found in both children.
  write_text(core / "src/lib.rs", "pub fn parse_config(path: &Path) -> Config { todo!() }\n"
                                  "pub struct Config { pub name: String }\n"
                                  "pub fn checksum(data: &[u8]) -> u32 { 0 }\n");
  // Re-indexes core so that `analyze` sees `&Path` in place of `&str`.
  power_up(core, "core");
  auto second = tavrin({"analyze", "-p", "core"});
  EXPECT_TRUE(has(second.out, "  ⚠ 1 mutation(s) detected in parent\n"
                              "  · 2 child workspace(s) to scan: app, tool\n\n"
                              "⚡ IMPACT MATRIX — Parent: core → 2 child(ren) scanned\n\n"))
      << second.out;
  EXPECT_TRUE(has(second.out, "│ parse_config │ function ↻ │ app             │ src/new.rs   │\n")) << second.out;
  EXPECT_TRUE(has(second.out, "│ parse_config │ function ↻ │ app             │ src/old.rs   │\n")) << second.out;
  EXPECT_TRUE(has(second.out, "│ parse_config │ function ↻ │ tool            │ tool/main.py │\n")) << second.out;
  // other.rs never names parse_config, so it is not at risk and must not appear in the matrix.
  EXPECT_FALSE(has(second.out, "other.rs"));
  EXPECT_TRUE(has(second.out, "⚠ 3 at-risk file(s) across 2 child workspace(s). Review before deploying.\n"))
      << second.out;
  // A third run over the unchanged index must find nothing: the mutation was consumed by the
  // second run.
  EXPECT_TRUE(has(tavrin({"analyze", "-p", "core"}).out, "  ✓ 0 mutation(s) detected in parent\n"))
      << "a change is counted once";

  // One consumer file is older than the change, one newer.
  set_mtime(app / "src/old.rs", -std::chrono::hours(1));
  // old.rs is an hour before the recorded change, so it is reported MUTATED; new.rs is an hour
  // after it, so it is Synced.
  set_mtime(app / "src/new.rs", std::chrono::hours(1));
  const std::string old_line = "    ├── src/old.rs  [⚠️ MUTATED] (File out-of-date, modified before parent signature change)\n";
  const std::string new_line = "    ├── src/new.rs  [✓ Synced] (Modified after parent signature change)\n";
  auto trace = tavrin({"graph", "--trace", "parse_config"});
  EXPECT_TRUE(has(trace.out, "  Symbol: `parse_config` (function)\n  Source: core (" + core.string() + ")\n"))
      << trace.out;
  EXPECT_TRUE(has(trace.out, "  Consumer Workspace `app`:\n")) << trace.out;
  EXPECT_TRUE(has(trace.out, old_line)) << trace.out;
  EXPECT_TRUE(has(trace.out, new_line)) << trace.out;
  // main.py's time was not set, so only its placement under `tool` is checked, not its status.
  EXPECT_TRUE(has(trace.out, "  Consumer Workspace `tool`:\n    ├── main.py  [")) << trace.out;

  // The MCP tool of an agent in the child reports the same files the same way.
  auto mcp = box.tavrin({"start-mcp"},
                        mcp::run_in(app, call_line(1, "get_impact_graph", {{"symbol", "parse_config"}})));
  ASSERT_EQ(mcp.status, 0) << mcp.err;
  // The single request yields a single JSON-RPC reply; the report is the text of its first content
  // item.
  std::string answer = json::parse(mcp.out)["result"]["content"][0]["text"];
  EXPECT_TRUE(has(answer, "  Source: core (" + core.string() + ")\n")) << answer;
  EXPECT_TRUE(has(answer, "  Consumer Workspace `app`:\n")) << answer;
  EXPECT_TRUE(has(answer, old_line)) << answer;
  EXPECT_TRUE(has(answer, new_line)) << answer;
  EXPECT_TRUE(has(answer, "  Consumer Workspace `tool`:\n    ├── main.py  [")) << answer;

  // The child's context block warns about its parent's change.
  auto context = box.tavrin({"context", "-e", "-"}, in_dir(app));
  EXPECT_EQ(context.status, 0) << context.err;
  EXPECT_TRUE(has(context.out, "## ⚠️ Parent Interface Mutations: `core`\n")) << context.out;
  EXPECT_TRUE(has(context.out, "* `parse_config` (function) — signature changed at `")) << context.out;

  // Trace hits only what analyze recorded.
  auto miss = tavrin({"graph", "--trace", "no_such_symbol"});
  // A symbol that analyze never snapshotted gets a distinct message from one that is snapshotted
  // but unused.
  EXPECT_TRUE(has(miss.out, "✗ Symbol 'no_such_symbol' is not registered in any signature snapshots.")) << miss.out;
  auto unused = tavrin({"graph", "--trace", "checksum"});
  // checksum kept its signature and no child uses it, so nothing downstream is listed.
  EXPECT_TRUE(has(unused.out, "  ✓ No downstream usage of 'checksum' detected in children.\n")) << unused.out;
}

TEST_F(LinkedProjects, GraphShowsTheTreeWithFocusLevelsFromIntentLogs) {
  fs::path core = project("core", {{"lib.rs", "pub fn a() {}\n"}});
  fs::path app = project("app", {{"main.rs", "fn main() {}\n"}});
  fs::path tool = project("tool", {{"main.rs", "fn main() {}\n"}});
  project("solo", {{"x.rs", "fn x() {}\n"}});
  link("core", "app");
  link("core", "tool");
  link("app", "tool");  // tool is shown once, under app (the first by name)

  // Every project was just accessed; the focus logs decide where there is one.
  ASSERT_TRUE(context::save_intent_log(app, {"t", {{"main.rs", 10, "t"}}}));
  ASSERT_TRUE(context::save_intent_log(tool, {"t", {{"main.rs", 50, "t"}}}));
  // solo has no links and stands as its own root; tool, a child of both core and app, appears
  // once, under app.
  auto r = tavrin({"graph"});
  EXPECT_TRUE(has(r.out,
                  "\n◈ TAVRIN TOPOLOGICAL MEMORY GRAPH\n\n"
                  "core [ACTIVE FOCUS] (rust | just now)\n"
                  "├── app (rust | just now)\n"
                  "│   ├── tool (rust | just now)\n"
                  "solo [ACTIVE FOCUS] (rust | just now)\n\n"))
      << r.out;
}

}  // namespace
}  // namespace tavrin::test
