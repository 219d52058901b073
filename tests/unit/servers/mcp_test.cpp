/*
 * Drives handle_mcp_request one request line at a time. Each line goes through the JSON-RPC
 * reader, gets handled against the fixture's project root, and the reply is serialized so it can
 * be compared as exact text. The tests cover which methods and notifications get answered, the
 * layered checks on a tools/call (params frame, tool name, argument shape, length limits), and how
 * a successful or failing tool body is wrapped and written to the audit log. A successful call
 * writes exactly one audit entry, and every refusal and failure in these tests leaves the log
 * empty. The last tests call tool_call_result directly to check that the answer text is made
 * printable.
 */
#include "servers/mcp.h"

#include <gtest/gtest.h>

#include "servers/jsonrpc.h"
#include "servers_fixture.h"

namespace tavrin::servers {
namespace {

// Adds helpers to the shared servers fixture, whose root_, dir_ and audit accessors these tests
// rely on.
class McpDispatch : public ServersTest {
 protected:
  // The reply text for one request line, or "<none>".
  std::string reply_to(const std::string& line) {
    ParsedRequest parsed = parse_jsonrpc_request(line);
    EXPECT_TRUE(parsed.request) << line << ": " << parsed.error;
    if (!parsed.request) return "<unparsed>";
    auto reply = handle_mcp_request(*parsed.request, McpServerContext{root_});
    return reply ? serialize_jsonrpc_reply(*reply) : "<none>";
  }
  // Builds the exact reply text expected for an error. The message goes through json dump, so
  // quotes and escapes match what the server writes.
  static std::string error_reply(const std::string& id, int code, const std::string& message) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
           R"(,"message":)" + json(message).dump() + "}}";
  }
};

// The rules shown here: notifications/initialized is never answered, even with an id. An unknown
// method without an id is silent only under "notifications/"; any other request without an id is
// answered with a null id. Method names are matched exactly, including case and leading spaces.
TEST_F(McpDispatch, MethodsAndNotifications) {
  const struct {
    const char* line;
    std::string reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<none>"},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", "<none>"},
      // A notification (no id) is never answered, even an unknown one.
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", "<none>"},
      {R"({"jsonrpc":"2.0","id":5,"method":"notifications/cancelled"})",
       error_reply("5", -32601, "Method not found: notifications/cancelled")},
      // ping: an empty result; without an id it is a notification and gets nothing.
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"_meta":{}}})",
       R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
      {R"({"jsonrpc":"2.0","id":8,"method":"Ping"})", error_reply("8", -32601, "Method not found: Ping")},
      // Other requests without an id are still answered.
      {R"({"jsonrpc":"2.0","method":"resources/list"})",
       error_reply("null", -32601, "Method not found: resources/list")},
      {R"({"jsonrpc":"2.0","id":"a","method":"Initialize"})",
       error_reply("\"a\"", -32601, "Method not found: Initialize")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/List"})",
       error_reply("1", -32601, "Method not found: tools/List")},
      {R"({"jsonrpc":"2.0","id":1,"method":" initialize"})",
       error_reply("1", -32601, "Method not found:  initialize")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"anything":[1]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tavrin-mcp","version":"1.0.0"}}})"},
      {R"({"jsonrpc":"2.0","method":"initialize"})",
       R"({"jsonrpc":"2.0","id":null,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tavrin-mcp","version":"1.0.0"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(reply_to(c.line), c.reply);
  }
  // None of these methods touches a tool, so the audit log stays empty.
  EXPECT_EQ(audit_text(), "");
}

// Checks are layered and the first failure wins. A missing or null params gives a bare "Invalid
// params". An unknown name gives -32601 before its arguments are looked at, so "junk" arguments
// make no difference. Missing or null arguments give "Missing arguments", and only after that are
// the arguments checked against the tool's own struct.
TEST_F(McpDispatch, ToolCallFrameFailures) {
  const struct {
    const char* params;  // the JSON text of "params", or "" for none
    int code;
    std::string message;
  } cases[] = {
      {"", -32602, "Invalid params"},
      {"null", -32602, "Invalid params"},
      {R"("search_symbols")", -32602,
       R"(Invalid params: invalid type: string "search_symbols", expected struct ToolCallParams)"},
      {"{}", -32602, "Invalid params: missing field `name`"},
      {R"({"name":7})", -32602, "Invalid params: invalid type: integer `7`, expected a string"},
      {R"(["search_symbols"])", -32602,
       "Invalid params: invalid length 1, expected struct ToolCallParams with 2 elements"},
      {R"({"name":"no_such_tool"})", -32601, "Tool not found: no_such_tool"},
      {R"({"name":"no_such_tool","arguments":"junk"})", -32601, "Tool not found: no_such_tool"},
      {R"({"name":"Search_Symbols","arguments":{"query":"x"}})", -32601,
       "Tool not found: Search_Symbols"},
      {R"({"name":"search_symbols"})", -32602, "Missing arguments"},
      {R"({"name":"search_symbols","arguments":null})", -32602, "Missing arguments"},
      {R"({"name":"search_symbols","arguments":{}})", -32602,
       "Invalid arguments: missing field `query`"},
      {R"({"name":"search_symbols","arguments":{"query":null}})", -32602,
       "Invalid arguments: invalid type: null, expected a string"},
      {R"({"name":"search_symbols","arguments":["a","b"]})", -32602,
       "Invalid arguments: invalid length 2, expected struct SearchSymbolsArgs with 1 element"},
      {R"({"name":"get_symbol_info","arguments":42})", -32602,
       "Invalid arguments: invalid type: integer `42`, expected struct GetSymbolInfoArgs"},
      {R"({"name":"get_file_content","arguments":{"path":" \t"}})", -32602,
       "Invalid arguments: `path` is blank; give a file's path or name"},
      {R"({"name":"push_to_master_brain","arguments":{"title":"t"}})", -32602,
       "Invalid arguments: missing field `content`"},
      {R"({"name":"push_to_master_brain","arguments":["t"]})", -32602,
       "Invalid arguments: invalid length 1, expected struct PushToMasterBrainArgs with 4 elements"},
      {R"({"name":"query_master_brain","arguments":{"query":"q","limit":-1}})", -32602,
       "Invalid arguments: invalid value: integer `-1`, expected u32"},
      {R"({"name":"query_master_brain","arguments":{"query":"q","limit":2.5}})", -32602,
       "Invalid arguments: invalid type: floating point `2.5`, expected u32"},
      {R"({"name":"query_master_brain","arguments":{"query":"q","limit":4294967296}})", -32602,
       "Invalid arguments: invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"get_user_context","arguments":{"tab_id":"t","topic":3}})", -32602,
       "Invalid arguments: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string line = R"({"jsonrpc":"2.0","id":9,"method":"tools/call")";
    // An empty params string leaves the key out of the request completely.
    if (*c.params) line += std::string(",\"params\":") + c.params;
    line += "}";
    SCOPED_TRACE(line);
    EXPECT_EQ(reply_to(line), error_reply("9", c.code, c.message));
  }
  EXPECT_EQ(audit_text(), "") << "error replies write no audit entry";
}

// Limits count bytes, not characters, and hold for the array form too; a refused
// call reaches no tool body, so nothing is stored or audited.
TEST_F(McpDispatch, TextArgumentsOverTheirLimitAreRefusedBeforeTheBody) {
  // Builds the line with json so that long or non-ASCII text is escaped correctly.
  const auto call = [](const std::string& tool, const json& arguments) {
    return json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}}}}
        .dump();
  };
  std::string e_acute_129;
  // Each "é" is two bytes in UTF-8, so 129 of them make 258 bytes, two over the 256-byte limit for
  // tab_id.
  for (int i = 0; i < 129; ++i) e_acute_129 += "é";
  const struct {
    std::string line;
    std::string message;
  } refused[] = {
      {call("get_user_context", json::array({e_acute_129, nullptr, nullptr})),
       "Invalid arguments: `tab_id` is too long: 258 bytes (limit 256)"},
      {call("push_to_master_brain", {{"title", "t"}, {"content", std::string(65537, 'c')}}),
       "Invalid arguments: `content` is too long: 65537 bytes (limit 65536)"},
      {call("search_symbols", json::array({std::string(1025, 'q')})),
       "Invalid arguments: `query` is too long: 1025 bytes (limit 1024)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(reply_to(c.line), error_reply("3", -32602, c.message));
  }
  EXPECT_EQ(audit_text(), "");
  // No sessions database file appears, which shows that no refused call reached a tool body.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home" / ".tavrin" / "sessions.db"));

  // 128 two-byte characters are exactly 256 bytes.
  std::string at_limit = e_acute_129.substr(2);
  std::string reply = reply_to(call("get_user_context", {{"tab_id", at_limit}, {"topic", "t"}}));
  EXPECT_NE(reply.find(R"("result":)"), std::string::npos) << reply.substr(0, 300);
  ASSERT_EQ(audit_entries().size(), 1u);
  // The audit entry stores the tab_id exactly as it was accepted.
  EXPECT_EQ(audit_entries()[0].params["tab_id"], at_limit);
}

// The answer text is wrapped as one content item of type "text". Within the arguments, a repeated
// "query" keeps the last value, "needle", and the unknown "extra" is dropped, so the audit holds
// only the fields the tool reads.
TEST_F(McpDispatch, SuccessfulCallIsWrappedAndAuditedOnce) {
  std::string reply = reply_to(
      R"({"jsonrpc":"2.0","id":"r1","method":"tools/call","params":{"name":"search_symbols","arguments":{"query":"a","query":"needle","extra":[1]}}})");
  EXPECT_EQ(reply,
            R"({"jsonrpc":"2.0","id":"r1","result":{"content":[{"text":"No local memory index found.","type":"text"}]}})");
  auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].tool, "search_symbols");
  EXPECT_EQ(entries[0].params.dump(), R"({"query":"needle"})");
  EXPECT_EQ(entries[0].project, root_.string());
  // response_bytes counts the bytes of the answer text, not of the whole reply.
  EXPECT_EQ(entries[0].response_bytes, std::string("No local memory index found.").size());
  // The first entry chains from kAuditGenesisHash, and each later entry links to the one before
  // it.
  EXPECT_EQ(entries[0].previous_hash, kAuditGenesisHash);

  // The array form of params reads by position, like the object form.
  EXPECT_EQ(reply_to(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":["search_symbols",{"query":"x"}]})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"No local memory index found.","type":"text"}]}})");
  ASSERT_EQ(audit_entries().size(), 2u);
  // After two calls the chain must still check out from start to end.
  EXPECT_TRUE(verify_audit_chain(audit_text()).intact());
}

// get_project_context takes no arguments, so a missing, scalar or null arguments value never
// brings a -32602.
TEST_F(McpDispatch, ProjectContextIgnoresItsArguments) {
  for (const char* params : {R"({"name":"get_project_context"})",
                             R"({"name":"get_project_context","arguments":42})",
                             R"(["get_project_context",null])"}) {
    std::string reply = reply_to(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") +
                                 params + "}");
    EXPECT_EQ(reply.find("-32602"), std::string::npos) << reply;
  }
}

TEST_F(McpDispatch, FailingToolBodyIsAnInternalErrorWithoutAudit) {
  // A folder where the sessions database should be makes the memory tools fail.
  std::filesystem::create_directories(dir_ / "home" / ".tavrin" / "sessions.db");
  std::string reply = reply_to(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_master_brain","arguments":{"query":"x"}}})");
  // A failing body is reported as -32603, the JSON-RPC internal error, carrying the body's
  // message.
  EXPECT_NE(reply.find(R"("code":-32603)"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Failed to open sessions db: "), std::string::npos) << reply;
  EXPECT_EQ(audit_text(), "");
}

TEST_F(McpDispatch, ToolsListIsByteExact) {
  // The expected list is stored as a file in the source tree, and trailing line feeds are stripped
  // because the reply is a single line.
  std::string expected =
      test::read_text(std::filesystem::path(TAVRIN_SOURCE_DIR) / "tests/unit/servers/data/tools_list.json");
  while (!expected.empty() && (expected.back() == '\n')) expected.pop_back();
  // The "cursor" param is accepted, and the full list comes back anyway.
  EXPECT_EQ(reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":)" + expected + "}");
}

TEST(McpResult, EmptyAnswerStillHasItsContent) {
  // Even an empty answer gets its single text item, so clients always find content[0].
  EXPECT_EQ(tool_call_result("").dump(), R"({"content":[{"text":"","type":"text"}]})");
}

// Whatever a tool body hands the frame, the answer holds no control character but the
// line feed and the tab; an answer that is already printable passes unchanged.
TEST(McpResult, AnswersArePrintableWithTheirLinesAndTabs) {
  // ESC, BEL and vertical tab each become a replacement character, and so does each of the two
  // multibyte sequences after "c". The tab is kept, and CR LF becomes a plain LF.
  EXPECT_EQ(tool_call_result("a\x1b[2J\tb\r\nc\xC2\x85\xE2\x80\xAE" "d\x07\v")["content"][0]["text"],
            "a\uFFFD[2J\tb\nc\uFFFD\uFFFDd\uFFFD\uFFFD");
  // Non-ASCII symbols, an existing replacement character, blank lines and tabs all count as
  // printable here.
  const std::string printable = "## Title ✓\n\n- `src/a.rs` — ok \uFFFD\n\tindented\n";
  EXPECT_EQ(tool_call_result(printable)["content"][0]["text"], printable);
}

}  // namespace
}  // namespace tavrin::servers
