// Every tool's answers, byte for byte, on a fixed tree: one stdio session asks every
// tool of `tools/list` a table of questions (found, not found, several matches, a
// masked secret, a quoted fence, a refused argument) and the replies are compared
// with tests/e2e/golden/mcp_answers.txt. What differs from run to run is put in
// neutral form first: the sandbox's folder, contribution ids and times.
//
// The expected answers are the program's, taken once and kept. To take them again
// (from the build under test, or from another build of the program), run this test
// with TAVRIN_ANSWERS_WRITE=1, and with TAVRIN_ANSWERS_BINARY=<path> to have that
// binary index the tree and answer instead of build/tavrin.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mcp_e2e_support.h"
#include "store/database.h"
#include "store/local_index.h"

namespace tavrin::test {
namespace {

using nlohmann::json;

const fs::path kGolden = fs::path(TAVRIN_SOURCE_DIR) / "tests" / "e2e" / "golden" / "mcp_answers.txt";

// The fixed tree: a few languages, doc comments, a symbol defined in several files,
// a secret the index masks, a file that holds a fence of its own.
void write_fixed_tree(const fs::path& root) {
  write_text(root / "src" / "config.rs",
             "/// Reads the settings file.\n"
             "pub fn parse_config(path: &str) -> Config { todo!() }\n"
             "/// The settings of one run.\n"
             "pub struct Config { pub name: String }\n"
             "pub fn load() -> u32 { 1 }\n"
             "const API_KEY: &str = \"sk-live-0123456789abcdefghijklmnop\";\n");
  write_text(root / "src" / "server.py",
             "import os\n\n"
             "def load():\n"
             "    \"\"\"Loads the server settings.\"\"\"\n"
             "    password = \"hunter22secret\"\n"
             "    return os.environ\n\n"
             "class Server:\n"
             "    def serve(self, port):\n"
             "        return port\n");
  write_text(root / "web" / "app.ts",
             "// Entry of the web app.\n"
             "export function load(): number { return 2; }\n"
             "export class AppShell { render() { return '```'; } }\n"
             "export interface Settings { name: string }\n");
  write_text(root / "web" / "util.js",
             "function load() { return 3; }\n"
             "const token = 'abc';\n"
             "module.exports = { load };\n");
  write_text(root / "lib" / "Main.java",
             "public class Main {\n"
             "  public static void main(String[] args) { load(); }\n"
             "  static int load() { return 4; }\n"
             "}\n");
  write_text(root / "docs" / "notes.md", "# Notes\nNothing indexed here.\n");
}

// The index in one order whatever order the power-up's workers stored the files in:
// units by path, each file's in the order stored, one time for all. Answers list
// equals (search ranks, a symbol's definitions, the newest files) in storage order.
void canonical_order(const fs::path& root) {
  auto pool = store::open_local_index(store::local_index_path(root), store::OpenMode::ReadWrite);
  ASSERT_TRUE(pool) << pool.error().full();
  auto done = pool->transaction([](store::Connection& conn) -> Result<void> {
    TRY_VOID(conn.exec(
        "CREATE TEMP TABLE ordered AS SELECT * FROM memory_units ORDER BY file_path, rowid;"
        "DELETE FROM memory_units;"
        "INSERT INTO memory_units SELECT * FROM ordered ORDER BY rowid;"
        "UPDATE memory_units SET created_at = '2026-01-01T00:00:00+00:00', "
        "updated_at = '2026-01-01T00:00:00+00:00';"
        "DROP TABLE ordered"));
    return {};
  });
  ASSERT_TRUE(done) << done.error().full();
}

// The questions, in order: the frame's own methods, then each tool over its table.
std::vector<std::string> questions() {
  using test::mcp::call_line;
  std::vector<std::string> lines{
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n",
  };
  int id = 2;
  auto ask = [&](const std::string& tool, const json& arguments) {
    lines.push_back(call_line(++id, tool, arguments));
  };
  ask("get_project_context", nullptr);
  for (const char* query : {"load", "parse_config", "Config", "settings", "password", "API_KEY",
                            "nothingmatchesthis", "\"unbalanced", "serve OR render", "load*",
                            "api_key = \"hunter22secret\""})
    ask("search_symbols", {{"query", query}});
  ask("search_symbols", nullptr);
  ask("search_symbols", {{"query", 7}});
  for (const char* name : {"load", "Config", "Server", "AppShell", "main", "nothing_here"})
    ask("get_symbol_info", {{"name", name}});
  for (const char* path : {"src/config.rs", "server.py", "app", "./web/util.js", "notes.md",
                           "missing.rs", "   "})
    ask("get_file_content", {{"path", path}});
  ask("get_impact_graph", {{"symbol", "parse_config"}});
  ask("get_user_context", {{"tab_id", "tab-1"}});
  ask("get_user_context", {{"tab_id", "tab-1"}, {"topic", "auth refactor"}, {"llm", "claude"}});
  ask("get_user_context", {{"tab_id", "tab-2"}, {"llm", "gemini"}});
  ask("push_to_master_brain",
      {{"title", "Switched HTTP framework"},
       {"content", "We moved to Fastify.\napi_key = \"abcdefgh12345678\"\n```\ncode\n```"},
       {"author", "dev@example.com"}});
  ask("push_to_master_brain", {{"title", "Database choice"}, {"content", "SQLite, local first."}});
  ask("query_master_brain", {{"query", "FRAMEWORK"}});
  ask("query_master_brain", {{"query", "choice"}, {"limit", 5}});
  ask("query_master_brain", {{"query", "nothing of the kind"}});
  ask("no_such_tool", {{"x", 1}});
  return lines;
}

// A reply with what varies from run to run in neutral form.
std::string neutral(std::string reply, const fs::path& sandbox) {
  for (const std::string& folder : {sandbox.string(), fs::canonical(sandbox).string()})
    for (size_t at; !folder.empty() && (at = reply.find(folder)) != std::string::npos;)
      reply.replace(at, folder.size(), "<SANDBOX>");
  static const std::regex contribution_id("sync-[0-9a-f-]{36}");
  static const std::regex time_stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(\+00:00|Z))");
  reply = std::regex_replace(reply, contribution_id, "sync-<ID>");
  return std::regex_replace(reply, time_stamp, "<TIME>");
}

// The binary that indexes the tree and answers: build/tavrin, or the one named.
fs::path answering_binary() {
  const char* other = std::getenv("TAVRIN_ANSWERS_BINARY");
  return other && *other ? fs::path(other) : tavrin_binary();
}

ProcessResult run_answering(const Sandbox& sandbox, const std::vector<std::string>& args,
                            RunOptions options) {
  std::vector<std::string> argv{answering_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : sandbox.env()) options.env.try_emplace(k, v);
  for (const char* k : {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"}) options.unset_env.push_back(k);
  options.timeout = std::chrono::seconds(120);
  return run_process(argv, options);
}

TEST(McpAnswers, EveryToolAnswersAsBeforeByteForByte) {
  Sandbox sandbox;
  const fs::path root = sandbox.make_dir("proj");
  write_fixed_tree(root);
  auto up = run_answering(sandbox, {"power-up", root.string()}, mcp::run_in(root));
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  canonical_order(root);

  const std::vector<std::string> asked = questions();
  std::string input;
  for (const auto& line : asked) input += line;
  auto served = run_answering(sandbox, {"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(served.status, 0) << served.err;
  const auto replies = mcp::split_lines(served.out);
  ASSERT_EQ(replies.size(), asked.size()) << served.out;

  // Every tool of the catalogue is asked something.
  const json catalogue = json::parse(replies[1])["result"]["tools"];
  for (const auto& tool : catalogue) {
    const std::string name = tool["name"];
    EXPECT_TRUE(input.find("\"name\":\"" + name + "\"") != std::string::npos) << name;
  }

  std::string actual;
  for (size_t i = 0; i < asked.size(); ++i)
    actual += "> " + asked[i] + neutral(replies[i], sandbox.root()) + "\n";

  if (std::getenv("TAVRIN_ANSWERS_WRITE")) {
    fs::create_directories(kGolden.parent_path());
    std::ofstream(kGolden, std::ios::binary) << actual;
    GTEST_SKIP() << "wrote " << kGolden;
  }
  const std::string expected = read_text(kGolden);
  if (actual == expected) return;
  // The first question answered otherwise, with both answers.
  const auto want = mcp::split_lines(expected), got = mcp::split_lines(actual);
  for (size_t i = 0; i < std::min(want.size(), got.size()); ++i)
    ASSERT_EQ(got[i], want[i]) << "line " << i + 1 << " of " << kGolden;
  ASSERT_EQ(got.size(), want.size());
}

}  // namespace
}  // namespace tavrin::test
