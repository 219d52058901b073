// A real MCP client (the official TypeScript SDK's stdio client) talks to
// `tavrin start-mcp`: it must initialise, ping, list the tools and call every
// code-memory tool without an error.
#include <gtest/gtest.h>

#include "mcp_e2e_support.h"

namespace tavrin::test {
namespace {

using mcp::json;

// Runs the Node client script against `tavrin start-mcp` on a freshly indexed sandbox project,
// then checks the JSON summary it prints: the server's name and version, a ping, the exact tool
// list in order, and a known piece of text in each code-memory tool's reply. The test is skipped
// when the configured node path is empty, unresolved or not executable. A missing SDK folder fails
// the test instead, because the build is expected to have installed it. Last, the audit chain must
// verify.
TEST(McpSdkClient, ListsToolsAndCallsEveryCodeMemoryTool) {
  std::string node = TAVRIN_NODE;
  if (node.empty() || node.ends_with("NOTFOUND") || access(node.c_str(), X_OK) != 0)
    GTEST_SKIP() << "node is not installed";
  fs::path client_dir = TAVRIN_MCP_CLIENT_DIR;
  ASSERT_TRUE(fs::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "the MCP SDK was not installed into " << client_dir
      << " when the tests were built (npm ci --ignore-scripts); rebuild";

  Sandbox sandbox;
  auto root = mcp::indexed_project(sandbox);
  RunOptions options = mcp::run_in(client_dir);
  options.env = sandbox.env();
  // The script gets the tavrin binary and the project root as arguments; its whole standard output
  // must be one JSON document for the parse below.
  auto r = run_process({node, "client.mjs", tavrin_binary().string(), root.string()}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  json seen = json::parse(r.out);
  EXPECT_EQ(seen["server"], json({{"name", "tavrin-mcp"}, {"version", "1.0.0"}}));
  EXPECT_EQ(seen["pinged"], true);
  EXPECT_EQ(seen["tools"],
            json({"get_project_context", "search_symbols", "get_impact_graph", "get_symbol_info",
                  "get_file_content", "get_user_context", "push_to_master_brain",
                  "query_master_brain"}));
  const json& results = seen["results"];
  EXPECT_NE(results["get_project_context"].get<std::string>().find("parse_config"), std::string::npos);
  EXPECT_NE(results["search_symbols"].get<std::string>().find("parse_config (function)"),
            std::string::npos);
  EXPECT_NE(results["get_symbol_info"].get<std::string>().find("Information for symbol: parse_config"),
            std::string::npos);
  EXPECT_NE(results["get_file_content"].get<std::string>().find("pub struct Config"), std::string::npos);
  EXPECT_NE(results["get_impact_graph"].get<std::string>().find("is not registered"), std::string::npos);

  auto audit = mcp::check_audit_log(sandbox.home() / ".tavrin" / "audit.log");
  // Five entries, one per code-memory tool call.
  EXPECT_EQ(audit.entries, 5u) << "the ping is not audited";
  EXPECT_TRUE(audit.intact);
}

}  // namespace
}  // namespace tavrin::test
