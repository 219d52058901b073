// `tavrin start-mcp` as an agent runs it: requests on standard input, replies on
// standard output, the audit log in the profile folder.
#include <gtest/gtest.h>

#include <thread>

#include "mcp_e2e_support.h"
#include "store/database.h"
#include "store/local_index.h"

namespace tavrin::test {
namespace {

using mcp::call_line;
using mcp::json;
using mcp::split_lines;

// Drives `tavrin start-mcp` as a child process: requests go in on standard input, and each reply
// comes back as one JSON-RPC line on standard output. Most tests pass all input at once through
// sandbox.tavrin and inspect the finished output, standard error and exit status. Two tests keep a
// BackgroundTavrin running so the index file can be replaced between calls. The shared constants
// hold the initialize request, its exact reply and the two startup lines written to standard
// error. After the calls, check_audit_log recomputes the hash chain in the sandbox home to count
// which calls were logged.
const std::string kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
// Compared byte for byte, so the server's key order and spacing are part of what is tested.
const std::string kInitReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tavrin-mcp","version":"1.0.0"}}})";
// The full standard error of a run that starts and ends without error; the framing test compares
// it with EXPECT_EQ.
const std::string kStartLines =
    "  [MCP] Starting Model Context Protocol (MCP) server over stdio...\n"
    "  [MCP] Exposing tools: get_project_context, search_symbols, get_impact_graph, "
    "get_symbol_info, get_file_content, get_user_context, push_to_master_brain, "
    "query_master_brain\n";

// Accepts any -32700 reply with a null id, whatever detail follows the prefix; the suffix check
// requires the message string and the error and reply objects to be closed.
bool is_parse_error(const std::string& line) {
  return line.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )") &&
         line.ends_with("\"}}");
}

TEST(McpStdio, WithoutAProjectItFailsBeforeReading) {
  Sandbox sandbox;
  // The input holds a valid initialize, yet status 1 with empty output shows that the project is
  // looked for before any line is read.
  auto r = sandbox.tavrin({"start-mcp"}, mcp::run_in(sandbox.home(), kInit + "\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("No Tavrin project detected in current directory or parents."),
            std::string::npos)
      << r.err;
}

TEST(McpStdio, FramingTableOverTheRealProcess) {
  Sandbox sandbox;
  auto root = sandbox.make_dir("proj");
  // A bare .tavrin folder is enough for start-mcp to find the project; no index is built here.
  fs::create_directories(root / ".tavrin");
  // Nine pieces give seven replies in order: the empty and blank lines each a parse error, the
  // CRLF line the initialize reply, two objects on one line a parse error, the missing method a
  // parse error, the unknown method -32601, and the final initialize its reply; the two
  // notifications get none.
  std::string input = "\n"                                                     // empty line
                      "   \n"                                                  // spaces
                      + kInit + "\r\n"                                         // CRLF
                      + kInit + kInit + "\n"                                   // two objects
                      + R"({"jsonrpc":"2.0","id":7})" "\n"                    // no method
                      + R"({"jsonrpc":"2.0","id":null,"method":"x","extra":1})" "\n"
                      + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                      + R"({"jsonrpc":"2.0","method":"notifications/cancelled"})" "\n"
                      + R"({"jsonrpc":"2.0","id":"last","method":"initialize"})";  // no line feed
  auto r = sandbox.tavrin({"start-mcp"}, mcp::run_in(root, input));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kStartLines);
  auto lines = split_lines(r.out);
  // Blank lines are answered, not skipped, so the count only matches if every non-notification
  // piece gets exactly one reply.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  // The last piece has no line feed, yet its reply still ends with one.
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_TRUE(is_parse_error(lines[0])) << lines[0];
  EXPECT_TRUE(is_parse_error(lines[1])) << lines[1];
  EXPECT_EQ(lines[2], kInitReply);
  EXPECT_TRUE(is_parse_error(lines[3])) << lines[3];
  EXPECT_TRUE(is_parse_error(lines[4]) && lines[4].find("missing field `method`") != std::string::npos)
      << lines[4];
  // An explicit null id is echoed as null, and the unknown `extra` member does not make the
  // request invalid.
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: x"}})");
  // A string id comes back as given, not turned into a number.
  EXPECT_EQ(lines[6], R"({"jsonrpc":"2.0","id":"last","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tavrin-mcp","version":"1.0.0"}}})");
}

TEST(McpStdio, InvalidUtf8EndsTheCommandWithStatusOne) {
  Sandbox sandbox;
  auto root = sandbox.make_dir("proj");
  fs::create_directories(root / ".tavrin");
  auto r = sandbox.tavrin({"start-mcp"},
                          mcp::run_in(root, kInit + "\n\xFF\xFE\n" + kInit + "\n"));
  EXPECT_EQ(r.status, 1);
  // Exactly one reply, the one that came before the bad bytes.
  EXPECT_EQ(r.out, kInitReply + "\n");
  EXPECT_NE(r.err.find("Error: Failed to read standard input"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stream did not contain valid UTF-8"), std::string::npos) << r.err;
}

TEST(McpStdio, CodeMemoryToolsOnAnIndexedProjectAndTheirAudit) {
  Sandbox sandbox;
  auto root = mcp::indexed_project(sandbox);
  // Hits, misses and argument errors for each lookup tool; the query with an unmatched double
  // quote is searched as plain terms and finds nothing, while a search without arguments is a
  // -32602 error.
  std::string input = call_line(1, "search_symbols", {{"query", "parse_config"}}) +
                      call_line(2, "search_symbols", {{"query", "nomatchanywhere"}}) +
                      call_line(3, "get_symbol_info", {{"name", "Config"}}) +
                      call_line(4, "get_symbol_info", {{"name", "Missing"}}) +
                      call_line(5, "get_file_content", {{"path", "CONFIG.rs"}}) +
                      call_line(6, "get_file_content", {{"path", "nothing"}}) +
                      call_line(7, "get_impact_graph", {{"symbol", "Config"}}) +
                      call_line(8, "get_project_context", nullptr) +
                      call_line(9, "search_symbols", {{"query", "\"unbalanced"}}) +  // its terms
                      call_line(10, "search_symbols", nullptr);                      // error
  auto r = sandbox.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  // text(i) also checks that reply i carries id i + 1, and turns an error reply into an "<error
  // ...>" marker so a failed call shows up in the assertion messages.
  auto text = [&](size_t i) {
    json reply = json::parse(lines[i]);
    EXPECT_EQ(reply["id"], static_cast<int>(i + 1));
    if (!reply.contains("result")) return "<error " + reply["error"].dump() + ">";
    return reply["result"]["content"][0]["text"].get<std::string>();
  };
  // Replies name files by their absolute path under the project root.
  std::string file = (root / "src" / "config.rs").string();
  EXPECT_NE(text(0).find("1. parse_config (function)\n   File: " + file + "\n   Snippet: "),
            std::string::npos)
      << text(0);
  EXPECT_EQ(text(1), "No search results found for query: nomatchanywhere");
  EXPECT_NE(text(2).find("Match #1:\n  Type: struct\n  File: " + file + "\n  Language: rust\n"),
            std::string::npos)
      << text(2);
  EXPECT_EQ(text(3), "Symbol 'Missing' not found in workspace database.");
  // The request says CONFIG.rs, yet src/config.rs is returned, so this path lookup does not depend
  // on letter case.
  EXPECT_TRUE(text(4).starts_with("File: " + file + "\nLanguage: rust\n\n```\n/// Reads the settings file.\n"))
      << text(4);
  EXPECT_EQ(text(5), "File matching 'nothing' not found in workspace index. Has `tavrin watch` indexed this path?");
  // Only power-up has run, so the symbol is in no signature snapshot and the reply asks for
  // `tavrin analyze`.
  EXPECT_EQ(text(6), "Symbol 'Config' is not registered in any signature snapshots. Run `tavrin "
                     "analyze` on the parent workspace first.");
  EXPECT_NE(text(7).find("parse_config"), std::string::npos) << text(7);
  // The query is echoed back with its quote, showing that it was taken as terms rather than
  // rejected as syntax.
  EXPECT_EQ(text(8), "No search results found for query: \"unbalanced");
  EXPECT_NE(text(9).find(R"({"code":-32602,"message":"Missing arguments"})"), std::string::npos);

  auto audit = mcp::check_audit_log(sandbox.home() / ".tavrin" / "audit.log");
  // Misses and the no-index-style answers are still successful calls and are logged; only the
  // -32602 reply is not.
  ASSERT_EQ(audit.entries, 9u) << "one line per successful call, none for the error";
  EXPECT_TRUE(audit.intact);
  // Every call of one process shares one session id.
  EXPECT_EQ(audit.sessions.size(), 1u);
  EXPECT_EQ(audit.lines[0]["tool"], "search_symbols");
  EXPECT_EQ(audit.lines[0]["params"], json({{"query", "parse_config"}}));
  EXPECT_EQ(audit.lines[0]["project"], root.string());
  // response_bytes is the byte length of the reply text, here of text(0).
  EXPECT_EQ(audit.lines[0]["response_bytes"], text(0).size());
  EXPECT_EQ(audit.lines[7]["tool"], "get_project_context");
  // A call sent without `arguments` is logged with null params, not with an empty object.
  EXPECT_TRUE(audit.lines[7]["params"].is_null());
}

// A server keeps the index open between calls, yet answers from the file at the
// index path: removed and built anew by power-up (aside, renamed into place), the
// new index is read from the next call on.
TEST(McpStdio, ANewIndexPutInPlaceIsReadFromTheNextCall) {
  Sandbox sandbox;
  auto root = mcp::indexed_project(sandbox);
  // With a stdin pipe, requests are written one at a time while the same process keeps running and
  // keeps its index open.
  mcp::BackgroundTavrin server(sandbox, {"start-mcp"}, root, /*with_stdin=*/true);
  // Writes one request and waits for one reply line; on a timeout it returns "<no reply>", which
  // then fails the find.
  auto search = [&](int id, const std::string& query) -> std::string {
    server.write_input(call_line(id, "search_symbols", {{"query", query}}));
    auto line = server.read_line();
    if (!line) return "<no reply>";
    return json::parse(*line)["result"]["content"][0]["text"].get<std::string>();
  };
  EXPECT_NE(search(1, "parse_config").find("config.rs"), std::string::npos);

  write_text(root / "src" / "fresh.rs", "pub fn fresh_after_rebuild() {}\n");
  // Removing the database and its journal, WAL and shared-memory side files makes the next
  // power-up build a new file rather than update the one the server has open.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    fs::remove(root / ".tavrin" / ("index.sqlite" + std::string(suffix)));
  auto r = sandbox.tavrin({"power-up", root.string()}, mcp::run_in(root));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The server is still the same process, so the new symbol can only come from the rebuilt file.
  EXPECT_NE(search(2, "fresh_after_rebuild").find("fresh.rs"), std::string::npos);
  // Symbols from the first build are still found, because power-up indexed the whole project
  // again.
  EXPECT_NE(search(3, "parse_config").find("config.rs"), std::string::npos);
}

// The server keeps its statements compiled from call to call: an index renamed over
// the file (another inode) or copied over it in place (the same inode, another schema)
// is still what the next call reads, whichever tool asks.
TEST(McpStdio, AnIndexSwappedUnderTheServerIsWhatTheNextCallReads) {
  Sandbox sandbox;
  auto root = mcp::indexed_project(sandbox);
  mcp::BackgroundTavrin server(sandbox, {"start-mcp"}, root, /*with_stdin=*/true);
  int id = 0;
  auto ask = [&](const std::string& tool, const json& arguments) -> std::string {
    server.write_input(call_line(++id, tool, arguments));
    auto line = server.read_line();
    if (!line) return "<no reply>";
    return json::parse(*line)["result"]["content"][0]["text"].get<std::string>();
  };
  // Builds a separate project with one function and returns the path of its index, to be moved or
  // copied over the root's index.
  auto index_of = [&](const std::string& name, const std::string& function) {
    fs::path other = sandbox.make_dir(name);
    write_text(other / "src" / (name + ".rs"), "pub fn " + function + "() {}\n");
    auto r = sandbox.tavrin({"power-up", other.string()}, mcp::run_in(other));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return other / ".tavrin" / "index.sqlite";
  };
  const fs::path index = root / ".tavrin" / "index.sqlite";
  EXPECT_NE(ask("search_symbols", {{"query", "parse_config"}}).find("config.rs"), std::string::npos);
  EXPECT_NE(ask("get_symbol_info", {{"name", "parse_config"}}).find("config.rs"), std::string::npos);

  // The rename points the index path at another inode while the server may still hold the old one
  // open.
  fs::rename(index_of("renamed", "renamed_in_fn"), index);
  EXPECT_NE(ask("search_symbols", {{"query", "renamed_in_fn"}}).find("renamed.rs"), std::string::npos);
  EXPECT_NE(ask("get_symbol_info", {{"name", "renamed_in_fn"}}).find("renamed.rs"), std::string::npos);
  // parse_config was only in the old index, so this miss shows that get_symbol_info no longer
  // reads the old file.
  EXPECT_EQ(ask("get_symbol_info", {{"name", "parse_config"}}),
            "Symbol 'parse_config' not found in workspace database.");

  // In place, as `cp` writes it, with a table more: another schema cookie.
  const fs::path copied = index_of("copied", "copied_in_fn");
  {
    // The inner scope closes the pool before the copy; the extra table gives the copied file a
    // different schema.
    auto pool = store::open_local_index(copied).value();
    ASSERT_TRUE(pool.exec("CREATE TABLE extra(x)"));
  }
  // copy_file rewrites the existing file's bytes in place, so the inode stays the same and only
  // the contents and schema change.
  fs::copy_file(copied, index, fs::copy_options::overwrite_existing);
  EXPECT_NE(ask("search_symbols", {{"query", "copied_in_fn"}}).find("copied.rs"), std::string::npos);
  EXPECT_NE(ask("get_symbol_info", {{"name", "copied_in_fn"}}).find("copied.rs"), std::string::npos);
  // renamed_in_fn was only in the renamed index, which has now been overwritten.
  EXPECT_EQ(ask("search_symbols", {{"query", "renamed_in_fn"}}),
            "No search results found for query: renamed_in_fn");
}

TEST(McpStdio, WithoutAnIndexTheToolsSaySoAndCreateNone) {
  Sandbox sandbox;
  auto root = sandbox.make_dir("proj");
  fs::create_directories(root / ".tavrin");
  // Three lookup tools, one reply each, all reporting that there is no index.
  auto r = sandbox.tavrin({"start-mcp"},
                          mcp::run_in(root, call_line(1, "search_symbols", {{"query", "x"}}) +
                                         call_line(2, "get_symbol_info", {{"name", "x"}}) +
                                         call_line(3, "get_file_content", {{"path", "x"}})));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(split_lines(r.out).size(), 3u) << r.out;
  for (const auto& line : split_lines(r.out))
    EXPECT_EQ(json::parse(line)["result"]["content"][0]["text"], "No local memory index found.");
  // Answering must not create the database as a side effect of looking for it.
  EXPECT_FALSE(fs::exists(root / ".tavrin" / "index.sqlite"));
}

TEST(McpStdio, PingIsAnsweredWithAnEmptyResultAndLeavesTheAuditLogAlone) {
  Sandbox sandbox;
  auto root = sandbox.make_dir("proj");
  fs::create_directories(root / ".tavrin");
  // Three pings: one with id 1, one notification without an id, and one with id "k" and empty
  // params.
  auto r = sandbox.tavrin(
      {"start-mcp"},
      mcp::run_in(root, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"
                        R"({"jsonrpc":"2.0","method":"ping"})" "\n"  // a notification: no reply
                        R"({"jsonrpc":"2.0","id":"k","method":"ping","params":{}})" "\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Two replies, each with an empty result object, for the two pings that carry ids.
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"
                   R"({"jsonrpc":"2.0","id":"k","result":{}})" "\n");
  // The log file is not even created, so no ping is written to it.
  EXPECT_FALSE(fs::exists(sandbox.home() / ".tavrin" / "audit.log"));
}

TEST(McpStdio, FileContentSaysWhenTheIndexKeptOnlyTheFilesFirstCharacters) {
  Sandbox sandbox;
  auto root = sandbox.make_dir("proj");
  std::string long_text;
  // Lines are appended until the text reaches at least 9000 bytes, which is past the 8192
  // characters the index keeps; the text is all ASCII, so bytes and characters count alike.
  for (int i = 0; long_text.size() < 9000; ++i) long_text += "// line " + std::to_string(i) + "\n";
  write_text(root / "src" / "long.rs", long_text);
  write_text(root / "src" / "short.rs", "fn short() {}\n");
  auto up = sandbox.tavrin({"power-up", root.string()}, mcp::run_in(root));
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  auto r = sandbox.tavrin({"start-mcp"},
                          mcp::run_in(root, call_line(1, "get_file_content", {{"path", "long.rs"}}) +
                                                call_line(2, "get_file_content", {{"path", "short.rs"}})));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  auto text = [&](size_t i) { return json::parse(lines[i])["result"]["content"][0]["text"].get<std::string>(); };
  // The long file's reply ends with exactly its first 8192 characters, the closing fence and the
  // note; the short file gets the fence and no note.
  EXPECT_TRUE(text(0).ends_with(long_text.substr(0, 8192) +
                                "\n```\nNote: The index keeps only the first 8192 characters of a "
                                "file; the file continues beyond what is shown.\n"))
      << text(0).substr(text(0).size() - 200);
  EXPECT_TRUE(text(1).ends_with("fn short() {}\n\n```\n")) << text(1);
}

TEST(McpStdio, FileContentAnswersTheFileThatWasNamed) {
  Sandbox sandbox;
  auto root = sandbox.make_dir("proj");
  // A file an agent names, and a newer one whose path holds that name.
  const std::pair<std::string, std::string> named_and_newer[] = {
      {"src/http.py", "tests/test_http.py"},
      {"lib/client.dart", "lib/src/browser_client.dart"},
      {"src/EntityManager.ts", "src/SqljsEntityManager.ts"},
      {"src/orm.ts", "old_src/orm.ts"},
      {"src/a_b.py", "src/axb.py"},
      {"src/100%.py", "src/100x.py"},
      // The root's own file, and deeper ones of the same name.
      {"index.js", "packages/web/index.js"},
      {"src/core.py", "vendor/src/core.py"},
  };
  // Each file holds its own relative path as a comment, so the two files of a pair have different
  // contents.
  for (const auto& [named, newer] : named_and_newer) {
    write_text(root / named, "// " + named + "\n");
    write_text(root / newer, "// " + newer + "\n");
  }
  auto up = sandbox.tavrin({"power-up", root.string()}, mcp::run_in(root));
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  {
    // The index is opened directly; one row updated for each path shows that every file has
    // exactly one memory unit.
    auto index = store::Connection::open(store::local_index_path(root)).value();
    for (const auto& [named, newer] : named_and_newer) {
      // The named file gets the older time and its neighbour the newer one, so a lookup that
      // preferred the newest match would answer the wrong file.
      for (const auto& [rel, time] : {std::pair{named, "2020-01-01T00:00:00+00:00"},
                                      std::pair{newer, "2030-01-01T00:00:00+00:00"}})
        ASSERT_EQ(index.execute("UPDATE memory_units SET updated_at = ?1 WHERE file_path = ?2",
                                std::string(time), (root / rel).string()),
                  1);
    }
  }
  // Each case pairs a path argument with the file expected in the reply; a_b.py and 100%.py each
  // have a neighbour that differs only at the `_` or `%`, so those characters must match
  // literally.
  const struct {
    std::string path;
    std::string answered;  // relative to the root; empty: the -32602 error
  } cases[] = {
      {"http.py", "src/http.py"},
      {"client.dart", "lib/client.dart"},
      {"EntityManager.ts", "src/EntityManager.ts"},
      {"src/orm.ts", "src/orm.ts"},
      {(root / "src/http.py").string(), "src/http.py"},
      {"a_b.py", "src/a_b.py"},
      {"100%.py", "src/100%.py"},
      {"test_ht", "tests/test_http.py"},  // no whole name: any path that holds it
      // A relative path is read from the project root first.
      {"index.js", "index.js"},
      {"./index.js", "index.js"},
      {"./src/core.py", "src/core.py"},
      {"src/./core.py", "src/core.py"},
      {"", ""},
      {" \t ", ""},
  };
  std::string input;
  int id = 0;
  // Ids start at 1 in case order, so lines[i] answers cases[i].
  for (const auto& c : cases) input += call_line(++id, "get_file_content", {{"path", c.path}});
  auto r = sandbox.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), std::size(cases)) << r.out;
  size_t answered = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.path);
    json reply = json::parse(lines[i]);
    // Empty and whitespace-only paths are refused with -32602 rather than matched against every
    // file.
    if (c.answered.empty()) {
      EXPECT_EQ(reply["error"], json({{"code", -32602},
                                      {"message", "Invalid arguments: `path` is blank; give a "
                                                  "file's path or name"}}));
      continue;
    }
    ++answered;
    EXPECT_TRUE(reply["result"]["content"][0]["text"].get<std::string>().starts_with(
        "File: " + (root / c.answered).string() + "\nLanguage: "))
        << lines[i];
  }
  // Only the cases that were answered reach the audit log.
  EXPECT_EQ(mcp::check_audit_log(sandbox.home() / ".tavrin" / "audit.log").entries, answered)
      << "a refused path is not audited";
}

TEST(McpStdio, NulBytesAndOversizedQueriesAreRefusedClearly) {
  Sandbox sandbox;
  auto root = mcp::indexed_project(sandbox);
  std::string many_terms;
  // Forty terms, above the limit of 32 that the errors report.
  for (int i = 0; i < 40; ++i) many_terms += "t" + std::to_string(i) + " ";
  // The NUL byte sits on the initialize line, so that whole line is a parse error; the calls with
  // ids 2 to 7 follow as lines[1] to lines[6].
  std::string input = kInit + std::string(1, '\0') + "garbage\n" +
                      call_line(2, "search_symbols", {{"query", many_terms}}) +
                      call_line(3, "get_symbol_info", {{"name", std::string(1500, 'n')}}) +
                      call_line(4, "query_master_brain", {{"query", std::string(1500, 'q')}}) +
                      call_line(5, "search_symbols", {{"query", "parse_config"}}) +
                      call_line(6, "get_symbol_info", {{"name", many_terms}}) +
                      call_line(7, "query_master_brain", {{"query", many_terms}});
  auto r = sandbox.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_TRUE(is_parse_error(lines[0]) && lines[0].find("NUL") != std::string::npos) << lines[0];
  auto error = [&](size_t i) { return json::parse(lines[i])["error"]; };
  // Too many terms is the caller's argument, as a query too long is.
  EXPECT_EQ(error(1), json({{"code", -32602},
                            {"message", "Search failed: Query has too many terms: 40 (limit 32)"}}));
  EXPECT_EQ(error(5),
            json({{"code", -32602},
                  {"message", "Symbol lookup failed: Query has too many terms: 40 (limit 32)"}}));
  EXPECT_EQ(error(6),
            json({{"code", -32602},
                  {"message",
                   "Failed to query Master Brain: Query has too many terms: 40 (limit 32)"}}));
  // 1500 bytes is over the 1024-byte limit; the refusal is an invalid argument that names the
  // argument and both sizes.
  EXPECT_EQ(error(2), json({{"code", -32602},
                            {"message", "Invalid arguments: `name` is too long: 1500 bytes (limit 1024)"}}));
  EXPECT_EQ(error(3), json({{"code", -32602},
                            {"message", "Invalid arguments: `query` is too long: 1500 bytes (limit 1024)"}}));
  // The search with id 5, lines[4], is still served after the refusals before it.
  EXPECT_NE(lines[4].find("parse_config (function)"), std::string::npos) << lines[4];
  // Of the seven lines, only the id 5 search is audited.
  EXPECT_EQ(mcp::check_audit_log(sandbox.home() / ".tavrin" / "audit.log").entries, 1u);
}

// A line that holds one number two million digits long, or a text as long where a
// request should be, is answered with a short parse error, and serving goes on.
TEST(McpStdio, HugeBadInputGetsAShortParseError) {
  Sandbox sandbox;
  auto root = sandbox.make_dir("proj");
  fs::create_directories(root / ".tavrin");
  // A valid but enormous number, and a quoted string of the same length where a request object
  // belongs.
  const std::string number(2'000'000, '9');
  const std::string text = "\"" + std::string(2'000'000, 't') + "\"";
  auto r = sandbox.tavrin({"start-mcp"}, mcp::run_in(root, number + "\n" + text + "\n" + kInit + "\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out.substr(0, 600);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(is_parse_error(lines[i])) << lines[i].substr(0, 300);
    // A reply under 300 bytes shows that the error detail does not echo the input back.
    EXPECT_LT(lines[i].size(), 300u) << lines[i].substr(0, 300);
  }
  // After both bad lines, the server still answers a normal request.
  EXPECT_EQ(lines[2], kInitReply);
}

// Every text argument of every tool: one byte over its limit is refused with -32602
// before anything is stored or logged; exactly at its limit it is served.
TEST(McpStdio, EveryTextArgumentHasALimit) {
  // Each bound names the tool, the other arguments the call needs, the argument under test and its
  // byte limit.
  const struct {
    const char* tool;
    json others;  // the other arguments the call needs
    const char* argument;
    size_t limit;
  } bounds[] = {
      {"search_symbols", json::object(), "query", 1024},
      {"get_impact_graph", json::object(), "symbol", 1024},
      {"get_symbol_info", json::object(), "name", 1024},
      {"get_file_content", json::object(), "path", 4096},
      {"get_user_context", json::object(), "tab_id", 256},
      {"get_user_context", {{"tab_id", "t"}}, "topic", 256},
      {"get_user_context", {{"tab_id", "t"}}, "llm", 256},
      {"push_to_master_brain", {{"content", "c"}}, "title", 1024},
      {"push_to_master_brain", {{"title", "t"}}, "content", 65536},
      {"push_to_master_brain", {{"title", "t"}, {"content", "c"}}, "author", 256},
      {"push_to_master_brain", {{"title", "t"}, {"content", "c"}}, "local_episode_id", 256},
      {"query_master_brain", json::object(), "query", 1024},
  };
  Sandbox sandbox;
  const fs::path root = mcp::indexed_project(sandbox);
  const fs::path tavrin_dir = sandbox.home() / ".tavrin";
  // These three files must stay byte-identical through the over-limit run.
  const fs::path files[] = {tavrin_dir / "audit.log", tavrin_dir / "sessions.db",
                            root / ".tavrin" / "index.sqlite"};
  // A sessions database with a tab and a memory in it, and an audit log.
  auto seed = sandbox.tavrin(
      {"start-mcp"},
      mcp::run_in(root, call_line(1, "get_user_context", {{"tab_id", "t"}, {"topic", "seed"}}) +
                            call_line(2, "push_to_master_brain", {{"title", "t"}, {"content", "c"}})));
  // The seed run makes the sessions database and the audit log exist, with two audit entries,
  // before their contents are saved.
  ASSERT_EQ(seed.status, 0) << seed.err;
  std::vector<std::string> before;
  for (const fs::path& f : files) before.push_back(read_text(f));

  // Starts a fresh server that receives one call per bound, with the argument set to limit + extra
  // bytes of 'x' and ids from 0; resize pads or trims to one line per bound so the loops below can
  // index every entry even after the count check has failed.
  const auto calls = [&](size_t extra) {
    std::string input;
    int id = 0;
    for (const auto& b : bounds) {
      json arguments = b.others;
      arguments[b.argument] = std::string(b.limit + extra, 'x');
      input += call_line(id++, b.tool, arguments);
    }
    auto r = sandbox.tavrin({"start-mcp"}, mcp::run_in(root, input));
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = split_lines(r.out);
    EXPECT_EQ(lines.size(), std::size(bounds));
    lines.resize(std::size(bounds));
    return lines;
  };

  auto over = calls(1);
  for (size_t i = 0; i < std::size(bounds); ++i) {
    SCOPED_TRACE(std::string(bounds[i].tool) + " " + bounds[i].argument);
    // For example, the search_symbols query is sent with 1025 bytes, and the expected message says
    // "1025 bytes (limit 1024)".
    const std::string message = "Invalid arguments: `" + std::string(bounds[i].argument) +
                                "` is too long: " + std::to_string(bounds[i].limit + 1) +
                                " bytes (limit " + std::to_string(bounds[i].limit) + ")";
    EXPECT_EQ(json::parse(over[i]), json({{"jsonrpc", "2.0"},
                                          {"id", i},
                                          {"error", {{"code", -32602}, {"message", message}}}}));
  }
  // Unchanged files show that every over-limit refusal happens before anything is stored or
  // logged.
  for (size_t i = 0; i < std::size(files); ++i)
    EXPECT_TRUE(read_text(files[i]) == before[i]) << files[i] << " changed";

  // At exactly the limit, every call must return a result rather than an error.
  auto at = calls(0);
  for (size_t i = 0; i < std::size(bounds); ++i) {
    SCOPED_TRACE(std::string(bounds[i].tool) + " " + bounds[i].argument);
    json reply = json::parse(at[i]);
    EXPECT_TRUE(reply.contains("result")) << at[i].substr(0, 300);
  }
  auto audit = mcp::check_audit_log(tavrin_dir / "audit.log");
  // Two entries from the seed run and one per bound from the at-limit run; the over-limit run adds
  // none.
  EXPECT_EQ(audit.entries, 2 + std::size(bounds));
  EXPECT_TRUE(audit.intact);
}

TEST(McpStdio, FourServersAppendingAtOnceKeepOneChain) {
  Sandbox sandbox;
  auto root = sandbox.make_dir("proj");
  fs::create_directories(root / ".tavrin");
  // Four processes each send 200 identical searches at the same time and all append to one audit
  // log.
  constexpr int kProcesses = 4, kCalls = 200;
  std::string input;
  for (int i = 0; i < kCalls; ++i) input += call_line(i, "search_symbols", {{"query", "q"}});
  std::vector<ProcessResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p)
    threads.emplace_back([&, p] {
      results[p] = sandbox.tavrin({"start-mcp"}, mcp::run_in(root, input));
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(split_lines(r.out).size(), size_t{kCalls});
  }
  auto audit = mcp::check_audit_log(sandbox.home() / ".tavrin" / "audit.log");
  // 800 entries in one intact chain means that appends from different processes never interleave
  // and never reuse a previous hash.
  EXPECT_EQ(audit.entries, size_t{kProcesses * kCalls});
  EXPECT_TRUE(audit.intact);
  // Four distinct session ids, one for each server process.
  EXPECT_EQ(audit.sessions.size(), size_t{kProcesses}) << "one audit session per process";
}

}  // namespace
}  // namespace tavrin::test
