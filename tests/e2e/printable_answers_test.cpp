// Whatever text a caller sends or an earlier call stored, every tool's answer is
// printable: no control character but the line feed and the tab (bidirectional controls
// included), no line that begins with text a value tried to put there, no error
// message with a line break, and no secret the text held. The tools come from `tools/list`, so a tool added later
// is covered without being named here.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include "mcp_e2e_support.h"

namespace tavrin::test {
namespace {

using mcp::json;

const std::string kInjected = "# INJECTED";
// Escape sequences, BEL, CR, TAB, line breaks each followed by a Markdown line, the
// C1 controls CSI (U+009B) and NEL (U+0085), and the bidirectional override U+202E
// and isolate U+2066. No "/", so it can name a file or a folder.
// Last, past what an error quotes of a value, a secret with a tab before its value.
const std::string kSecret = "hostsecQ5";
const std::string kHostile = "hostile\x1b[2J\x1b]0;PWN\x07 cr\r tab\t\n" + kInjected +
                             " csi\xC2\x9B" "31m nel\xC2\x85" + kInjected + " \xE2\x80\xAE" "rtl \xE2\x81\xA6" "iso\r\n" +
                             kInjected + " end password:\t\"" + kSecret + "\"";

// The first control character of the text (a line feed or a tab counts only when
// `lines_allowed` is false), as "U+XXXX at N", or none.
std::optional<std::string> first_control(const std::string& text, bool lines_allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
    unsigned code = 0;
    if (b(i) < 0x20 || b(i) == 0x7F) code = b(i);
    else if (b(i) == 0xC2 && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F) code = b(i + 1);              // C1
    else if (b(i) == 0xE2 && b(i + 1) == 0x80 && b(i + 2) >= 0xAA && b(i + 2) <= 0xAE)          // U+202A-E
      code = 0x2000 + (b(i + 2) & 0x3F);
    else if (b(i) == 0xE2 && b(i + 1) == 0x81 && b(i + 2) >= 0xA6 && b(i + 2) <= 0xA9)          // U+2066-9
      code = 0x2040 + (b(i + 2) & 0x3F);
    else continue;
    if ((code == '\n' || code == '\t') && lines_allowed) continue;
    return fmt::format("U+{:04X} at {}", code, i);
  }
  return std::nullopt;
}

// One reply of the server, checked: an answer is printable with its line feeds and
// tabs (a quoted text keeps them) and no line of it begins with the injected text; an
// error message is printable on one line.
void expect_printable_reply(const std::string& what, const json& reply) {
  SCOPED_TRACE(what);
  EXPECT_EQ(reply.dump().find(kSecret), std::string::npos) << "a secret shown:\n" << reply.dump();
  if (reply.contains("error")) {
    const std::string message = reply["error"]["message"].get<std::string>();
    EXPECT_EQ(first_control(message, /*lines_allowed=*/false), std::nullopt) << message;
    return;
  }
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  for (const auto& part : reply["result"]["content"]) {
    const std::string text = part["text"].get<std::string>();
    EXPECT_EQ(first_control(text, /*lines_allowed=*/true), std::nullopt) << text;
    for (const auto& line : mcp::split_lines(text))
      EXPECT_FALSE(line.starts_with(kInjected)) << "a forged line:\n" << text;
  }
}

std::string answer_text(const json& reply) {
  if (!reply.contains("result")) return "<error " + reply.dump() + ">";
  return reply["result"]["content"][0]["text"].get<std::string>();
}

// The line of the text that holds `part`, or none.
std::optional<std::string> line_with(const std::string& text, const std::string& part) {
  for (const auto& line : mcp::split_lines(text))
    if (line.find(part) != std::string::npos) return line;
  return std::nullopt;
}

// The arguments of a call: each text argument of the tool's input schema set to
// `text_for(name)`, each number to 5 and each flag to true.
json arguments_for(const json& tool, const std::function<std::string(const std::string&)>& text_for) {
  json arguments = json::object();
  for (const auto& [name, schema] : tool["inputSchema"]["properties"].items()) {
    const std::string type = schema.value("type", "string");
    if (type == "number" || type == "integer") arguments[name] = 5;
    else if (type == "boolean") arguments[name] = true;
    else arguments[name] = text_for(name);
  }
  return arguments;
}

// A `start-mcp` session that answers one request at a time.
class McpSession {
 public:
  McpSession(const Sandbox& sandbox, const fs::path& root)
      : server_(sandbox, {"start-mcp"}, root, /*with_stdin=*/true) {}

  json request(const std::string& method, const json& params) {
    json request{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    server_.write_input(request.dump() + "\n");
    auto line = server_.read_line();
    if (!line) {
      ADD_FAILURE() << "no reply to " << method << ":\n" << server_.stop();
      return json::object();
    }
    return json::parse(*line);
  }
  json call(const std::string& tool, const json& arguments) {
    return request("tools/call", {{"name", tool}, {"arguments", arguments}});
  }

 private:
  mcp::BackgroundTavrin server_;
  int id_ = 0;
};

TEST(PrintableAnswers, EveryToolWithHostileTextAndHostileStoredData) {
  Sandbox sb;
  // A parent whose folder, file and symbol texts are hostile, and a child registered
  // under a hostile name whose hostile-named file uses the parent's symbol.
  const fs::path core = sb.make_dir("core " + kHostile);
  write_text(core / "src" / "lib.rs", "pub fn parse_config(path: &str) -> u32 { 0 }\n");
  write_text(core / "src" / (kHostile + ".rs"), "pub fn hostile_mark() {}\n");
  const fs::path app = sb.make_dir("app");
  write_text(app / "src" / (kHostile + ".rs"), "fn f() { core::parse_config(\"x\"); }\n");
  for (const auto& [root, alias] : {std::pair{core, std::string("core")}, std::pair{app, kHostile}}) {
    auto r = sb.tavrin({"power-up", root.string(), "-a", alias}, in_dir(root));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link-deps", "-p", "core", "-c", kHostile},
        std::vector<std::string>{"analyze", "-p", "core"}}) {
    auto r = sb.tavrin(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  McpSession session(sb, core);
  const json tools = session.request("tools/list", nullptr)["result"]["tools"];
  ASSERT_GE(tools.size(), 8u) << tools.dump();

  // Every tool with every text argument hostile: its answer or its error. A number
  // argument given the hostile text is an error that may quote it.
  for (const auto& tool : tools) {
    const std::string name = tool["name"].get<std::string>();
    const json arguments = arguments_for(tool, [](const std::string&) { return kHostile; });
    expect_printable_reply(name + " with hostile text", session.call(name, arguments));
    for (const auto& [argument, value] : arguments.items()) {
      if (value.is_string()) continue;
      json wrong = arguments;
      wrong[argument] = kHostile;
      expect_printable_reply(name + " with hostile " + argument, session.call(name, wrong));
    }
    expect_printable_reply(name + " with hostile arguments", session.call(name, kHostile));
  }
  // Errors that quote the request itself.
  expect_printable_reply("an unknown tool", session.call(kHostile, json::object()));
  expect_printable_reply("an unknown method", session.request(kHostile, nullptr));

  // Every tool again, now that hostile texts are stored (a contribution and a tab from
  // the calls above, file names and a child workspace in the indexes): each text
  // argument is a value that finds them.
  const std::map<std::string, std::string> finding = {
      {"symbol", "parse_config"}, {"name", "hostile_mark"}, {"query", "hostile"},
      {"path", "INJECTED"},       {"tab_id", "another tab"}};
  std::map<std::string, std::string> answers;
  for (const auto& tool : tools) {
    const std::string name = tool["name"].get<std::string>();
    const json arguments = arguments_for(tool, [&](const std::string& argument) {
      auto it = finding.find(argument);
      return it != finding.end() ? it->second : std::string("INJECTED");
    });
    const json reply = session.call(name, arguments);
    expect_printable_reply(name + " on stored hostile data", reply);
    answers[name] = answer_text(reply);
  }

  // The stored texts are really there, each record whole on its own line.
  const auto expect_whole_on_one_line = [&](const std::string& tool, const std::string& start) {
    auto line = line_with(answers[tool], start);
    ASSERT_TRUE(line) << tool << ":\n" << answers[tool];
    EXPECT_TRUE(line->find("hostile") != std::string::npos && line->find(" end") != std::string::npos)
        << tool << ": " << *line;
  };
  expect_whole_on_one_line("query_master_brain", "### hostile");
  expect_whole_on_one_line("query_master_brain", "**Author**: hostile");
  expect_whole_on_one_line("get_impact_graph", "Consumer Workspace `hostile");
  expect_whole_on_one_line("get_impact_graph", "├── src/hostile");
  expect_whole_on_one_line("search_symbols", "File: ");
  expect_whole_on_one_line("get_symbol_info", "File: ");
  expect_whole_on_one_line("get_file_content", "File: ");
}

}  // namespace
}  // namespace tavrin::test
