// What a server echoes of a caller's input: the MCP server's errors (a wrong-typed
// argument, the token a parse stopped in, a repeated key) and the portal's error
// bodies quote it masked and printable, and still say clearly what was wrong.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp_e2e_support.h"
#include "portal_e2e_support.h"

namespace tavrin::test {
namespace {

using nlohmann::json;

const std::string kPassword = "hunter2secret";
const std::string kTokenBody = "Zq8rT4vW2xY6bN0mK3jH5gF7dS9aP1lQeR2t";
const std::string kToken = "ghp_" + kTokenBody;

// No secret, no control character raw or JSON-escaped.
void expect_clean(const std::string& text, const std::string& what) {
  EXPECT_EQ(text.find(kPassword), std::string::npos) << what << "\n" << text;
  EXPECT_EQ(text.find(kTokenBody.substr(0, 12)), std::string::npos) << what << "\n" << text;
  EXPECT_EQ(text.find("\\u001b"), std::string::npos) << what << "\n" << text;
  for (unsigned char c : text)
    if (c < 0x20 && c != '\n' && c != '\r') {
      ADD_FAILURE() << what << ": control character " << int(c) << "\n" << text;
      break;
    }
}

std::string request(const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}}.dump();
}

TEST(MaskedEchoes, McpErrorsQuoteTheCallersTextMasked) {
  const std::string padding(50, 'a');
  struct Case {
    const char* name;
    std::string line;
    const char* says;  // what the message still says
  };
  const Case cases[] = {
      {"a wrong-typed argument",
       request({{"name", "query_master_brain"},
                {"arguments", {{"query", "x"}, {"limit", "password=\"" + kPassword + "\""}}}}),
       "Invalid arguments: invalid type: string \\\"password"},
      {"a wrong-typed argument the excerpt would cut inside its secret",
       request({{"name", "query_master_brain"},
                {"arguments",
                 {{"query", "x"}, {"limit", padding + " password=\"" + kPassword + "xxxxxxxx\""}}}}),
       "expected u32"},
      {"a wrong-typed argument holding a token after an escape sequence",
       request({{"name", "query_master_brain"},
                {"arguments", {{"query", "x"}, {"limit", "\x1b[31m" + kToken}}}}),
       "[GITHUB_TOKEN_REDACTED]"},
      {"arguments that are a text",
       request({{"name", "search_symbols"}, {"arguments", "password=\"" + kPassword + "\""}}),
       "expected struct SearchSymbolsArgs"},
      {"parameters that are a text", request("\x1b[31m" + kToken), "Invalid params: invalid type: string"},
      {"the token a parse stopped in: an unclosed text",
       R"({"jsonrpc":"2.0","id":1,"method":"x","q":"password=\")" + kPassword + R"(\")",
       "Parse error: "},
      {"the token a parse stopped in: a raw control character",
       R"({"jsonrpc":"2.0","id":1,"method":"x","q":"\u001b[31m)" + kToken + "\x01\"}",
       "last read: "},
      {"the token a parse stopped in: cut inside its secret by a control character",
       R"({"jsonrpc":"2.0","id":1,"method":"x","q":"password=\")" + kPassword + "\x01xx\"}",
       "last read: "},
      {"a repeated key",
       R"({"jsonrpc":"2.0","password=\")" + kPassword + R"(\"":1,"password=\")" + kPassword +
           R"(\"":2,"id":1,"method":"x"})",
       "duplicate key `password"},
      {"an unknown tool", request({{"name", "\x1b[31m" + kToken}, {"arguments", json::object()}}),
       "Tool not found: "},
  };
  Sandbox sandbox;
  auto root = sandbox.make_dir("proj");
  fs::create_directories(root / ".tavrin");
  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  auto r = sandbox.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = mcp::split_lines(r.out);
  ASSERT_EQ(lines.size(), std::size(cases)) << r.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Case& c = cases[i];
    expect_clean(lines[i], c.name);
    EXPECT_NE(lines[i].find(c.says), std::string::npos) << c.name << "\n" << lines[i];
    json reply = json::parse(lines[i]);
    EXPECT_TRUE(reply.contains("error")) << c.name;
    expect_clean(reply["error"]["message"].get<std::string>(), c.name);
  }
}

TEST(MaskedEchoes, PortalErrorBodiesAndEchoesAreMasked) {
  Sandbox sandbox;
  portal::PortalProcess server(sandbox, sandbox.home());
  const std::string glued = "%1b%5b31m" + kToken;
  const std::string json_type = "Content-Type: application/json";
  const std::string hubs = server.base() + "/api/v1/dev/hubs";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // curl's, before the address
    std::string url;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"an id that is not UTF-8", {}, server.base() + "/api/v1/dev/projects/%ff" + glued + "/context",
       400, "Invalid URL: Cannot parse `"},
      {"a body the JSON reader stopped in",
       {"-H", json_type, "--data", R"({"domain":"password=\")" + kPassword + R"(\")"},
       hubs, 400, "Failed to parse the request body as JSON: "},
      {"a body of the wrong type",
       {"-H", json_type, "--data", R"("\u001b[31m)" + kToken + R"(")"},
       hubs, 422, "invalid type: string \"\uFFFD[31m[GITHUB_TOKEN_REDACTED]\", expected struct CreateHubRequest"},
      {"an id echoed in a reply", {}, server.base() + "/api/v1/dev/projects/" + glued + "/context",
       200, "\"project_id\":\"\uFFFD[31m[GITHUB_TOKEN_REDACTED]\""},
      {"an address echoed in a reply", {}, server.base() + "/api/v1/auth/sso/check?email=" + glued,
       200, "\"email\":\"\uFFFD[31m[GITHUB_TOKEN_REDACTED]\""},
  };
  for (const Case& c : cases) {
    portal::HttpAnswer a = portal::curl(c.args, c.url);
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.body;
    expect_clean(a.body, c.name);
    EXPECT_NE(a.body.find(c.says), std::string::npos) << c.name << "\n" << a.body;
  }
}

}  // namespace
}  // namespace tavrin::test
