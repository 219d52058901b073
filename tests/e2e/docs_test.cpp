// The README and the pages under docs/ against the program they describe: the
// command table against `tavrin --help` and each command's `-h`, the MCP tool table
// against the tool catalogue, the portal's route list against its route table, the
// indexed extensions against the language detection, the limits the pages quote
// against the constants that set them, and every relative link against the tree.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/excerpt.h"
#include "context/conversation.h"
#include "context/intent_tracker.h"
#include "context/stream.h"
#include "daemon/file_changes.h"
#include "daemon/ground.h"
#include "daemon/loop_guard.h"
#include "daemon/retry.h"
#include "daemon/work_queue.h"
#include "portal/json_body.h"
#include "portal/portal_api.h"
#include "portal/routes.h"
#include "servers/bridge.h"
#include "servers/line_reader.h"
#include "servers/mcp.h"
#include "servers/server.h"
#include "store/config.h"
#include "store/git.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "store/parser.h"
#include "store/query_bounds.h"
#include "store/symbol.h"
#include "portal_e2e_support.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

// Pages are read from the source tree at TAVRIN_SOURCE_DIR, so the tests check the docs
// themselves, not copies.
const fs::path kSourceDir = TAVRIN_SOURCE_DIR;

std::string page(const std::string& relative) { return read_text(kSourceDir / relative); }

// Runs of white space as one space, so that a quote may wrap across lines.
std::string flowed(const std::string& text) {
  // Leading white space is dropped because of the out.empty() check, and trailing white space is
  // dropped because a space is added only before the next character; for example, "  a\n\t b  "
  // becomes "a b". '\r' is not treated as white space.
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Only spaces are stripped, not tabs; a cell of spaces only gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The body rows of the first table after the line `heading`, as trimmed cells.
std::vector<std::vector<std::string>> table_after(const std::string& text, const std::string& heading) {
  // The heading must equal a whole line; the lines up to the first one starting with '|' are
  // skipped, and the first non-'|' line after the table ends the scan.
  std::istringstream in(text);
  std::vector<std::vector<std::string>> rows;
  bool found = false, inside = false;
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (!found) {
      found = line == heading;
      continue;
    }
    if (!line.starts_with("|")) {
      if (inside) break;
      continue;
    }
    inside = true;
    if (seen++ < 2) continue;  // the header and the rule under it
    std::vector<std::string> cells;
    std::string cell;
    // Cells are split on every '|' after the first; text after the last '|' is never pushed, so "|
    // a | b |" gives {"a", "b"}.
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '|') {
        cells.push_back(trim(cell));
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    rows.push_back(cells);
  }
  // EXPECT rather than ASSERT: the caller still gets a vector, possibly empty, and its own size
  // checks then fail.
  EXPECT_TRUE(found) << "no line " << heading;
  EXPECT_FALSE(rows.empty()) << "no table after " << heading;
  return rows;
}

// The texts between backticks.
std::vector<std::string> code_spans(const std::string& cell) {
  std::vector<std::string> out;
  // An unpaired backtick matches nothing and is ignored.
  static const std::regex span("`([^`]*)`");
  for (std::sregex_iterator it(cell.begin(), cell.end(), span), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The option names a help text lists ("-l", "--limit", ...).
std::set<std::string> help_options(const std::string& help) {
  std::set<std::string> out;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    // Only lines indented by two spaces and starting with a dash are option lines.
    if (!line.starts_with("  -")) continue;
    // The names end at the first double space, where the description column begins; for example, "
    // -l, --limit <N>  Max rows" gives "-l" and "--limit".
    std::string names = trim(line).substr(0, trim(line).find("  "));
    std::istringstream items(names);
    // words(...).at(0) throws on an empty piece between commas.
    for (std::string item; std::getline(items, item, ',');) out.insert(words(item).at(0));
  }
  return out;
}

TEST(Docs, CommandTableListsEveryCommandWithOptionsItHas) {
  auto help = run_process({tavrin_binary().string(), "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  std::set<std::string> program;
  {
    // Only lines after "Subcommands:" are read, and a command line is an indented lowercase or
    // hyphenated name followed by a space.
    std::istringstream in(help.out.substr(help.out.find("Subcommands:")));
    static const std::regex entry("^  ([a-z-]+) .*");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
      if (std::regex_match(line, m, entry)) program.insert(m[1]);
  }
  // A floor on the count, so a change in the help layout that matches nothing fails here instead
  // of making the set comparison meaningless.
  ASSERT_GT(program.size(), 20u) << help.out;

  std::set<std::string> documented;
  for (const auto& row : table_after(page("README.md"), "## Commands")) {
    // A span such as `digest [-d N]` gives the command "digest"; each dash token, with its
    // brackets removed, must appear in that command's own -h.
    for (const std::string& span : code_spans(row.at(0))) {
      std::vector<std::string> tokens = words(span);
      const std::string command = tokens.at(0);
      SCOPED_TRACE(span);
      documented.insert(command);
      auto own = run_process({tavrin_binary().string(), command, "-h"});
      ASSERT_EQ(own.status, 0) << own.err;
      std::set<std::string> options = help_options(own.out);
      for (std::string token : tokens) {
        std::erase_if(token, [](char c) { return c == '[' || c == ']'; });
        if (token.starts_with("-")) {
          EXPECT_TRUE(options.contains(token)) << token << "\n" << own.out;
        }
      }
    }
  }
  // Set equality checks both ways: every documented command exists, and every command of the
  // program is documented.
  EXPECT_EQ(documented, program);
}

TEST(Docs, McpToolTableIsTheToolCatalogue) {
  const auto rows = table_after(page("docs/mcp.md"), "## Tools");
  const nlohmann::json catalogue = servers::mcp_tool_catalogue();
  // Rows are matched to the catalogue by position, so the table must list the tools in catalogue
  // order.
  ASSERT_EQ(rows.size(), catalogue.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const nlohmann::json& tool = catalogue[i];
    SCOPED_TRACE(tool.dump());
    EXPECT_EQ(code_spans(rows[i].at(0)), std::vector<std::string>{tool["name"]});
    std::set<std::string> required, optional;
    std::istringstream args(rows[i].at(1));
    // The arguments cell is split on commas; the first code span of each piece is the name, and an
    // "(optional)" marker in that piece makes it optional.
    for (std::string arg; std::getline(args, arg, ',');) {
      auto names = code_spans(arg);
      if (names.empty()) continue;
      (arg.find("(optional)") != std::string::npos ? optional : required).insert(names.at(0));
    }
    std::set<std::string> want_required, want_optional;
    // A schema without "required" counts as having no required arguments; every other property is
    // optional.
    for (const auto& name : tool["inputSchema"].value("required", nlohmann::json::array()))
      want_required.insert(name.get<std::string>());
    for (const auto& [name, _] : tool["inputSchema"]["properties"].items())
      if (!want_required.contains(name)) want_optional.insert(name);
    EXPECT_EQ(required, want_required);
    EXPECT_EQ(optional, want_optional);
  }
}

TEST(Docs, ArgumentLimitTableIsTheProgramsOwn) {
  std::map<std::string, size_t> documented, program;
  for (const auto& row : table_after(page("docs/mcp.md"), "## Argument limits")) {
    std::string digits;
    // Leading digits are read with commas skipped, up to the first other character; for example,
    // "16,384 bytes" gives 16384. A cell that does not start with a digit makes stoull throw.
    for (char c : row.at(0)) {
      if (c == ',') continue;
      if (c < '0' || c > '9') break;
      digits += c;
    }
    for (const std::string& name : code_spans(row.at(1))) documented[name] = std::stoull(digits);
  }
  for (const nlohmann::json& tool : servers::mcp_tool_catalogue()) {
    const std::string name = tool["name"];
    for (const servers::RecordField& field : servers::tool_argument_fields(name)) {
      if (field.type != servers::FieldType::Text) continue;
      const std::string argument(field.name);
      SCOPED_TRACE(name + " " + argument);
      // An argument name used by several tools must have the same byte limit in each, because the
      // map keeps one limit per name.
      EXPECT_TRUE(!program.contains(argument) || program[argument] == field.max_bytes);
      program[argument] = field.max_bytes;
    }
    // Every text property of the catalogue has its limit.
    for (const auto& [argument, schema] : tool["inputSchema"]["properties"].items()) {
      if (schema["type"] == "string") {
        EXPECT_TRUE(program.contains(argument)) << argument;
      }
    }
  }
  EXPECT_EQ(documented, program);
}

TEST(Docs, PortalRouteListIsTheRouteTable) {
  std::vector<std::pair<std::string, std::string>> documented, program;
  for (const auto& row : table_after(page("docs/portal.md"), "## Routes"))
    documented.emplace_back(code_spans(row.at(0)).at(0), code_spans(row.at(1)).at(0));
  for (const auto& [method, pattern] : tavrin::portal::api_routes()) program.emplace_back(method, pattern);
  EXPECT_EQ(documented, program);
}

// The page's plain-text replies are the portal's own: each row's request, asked of a
// running portal in the order of the table, gets that status, the plain-text type and
// a body that begins as the row's does ("…" stands for the quoted part).
TEST(Docs, PortalRepliesRefusedBeforeARouteAreThePlainTextThePageLists) {
  Sandbox sb;
  const fs::path cwd = sb.make_dir("cwd");
  test::portal::PortalProcess server(sb, cwd);
  const fs::path big = cwd / "big.json";
  // A 3 MiB body of spaces, used as the oversized request.
  write_text(big, std::string(3 * 1024 * 1024, ' '));
  const std::string json = "Content-Type: application/json";
  struct Request {
    std::vector<std::string> args;
    std::string path;
  };
  // Requests pair with the table rows by index, and they are sent in this order to one running
  // portal.
  const std::vector<Request> requests = {
      {{}, "/api/v1/admin/audit?limit=-1"},
      {{}, "/api/v1/dev/projects/%FF/context"},
      {{"-H", json, "--data", "{"}, "/api/v1/dev/hubs"},
      {{"-H", json, "--data", "{}"}, "/api/v1/dev/hubs"},
      {{"-H", "Content-Type: text/plain", "--data", "x"}, "/api/v1/dev/hubs"},
      {{"-H", json, "--data-binary", "@" + big.string()}, "/api/v1/dev/hubs"},
      {{"-H", json, "-H", "Content-Length: 2x", "--data", "{}"}, "/api/v1/dev/hubs"},
      {{"-H", json, "-H", "Transfer-Encoding: chunked", "-H", "Content-Length: 2", "--data", "{}"},
       "/api/v1/dev/hubs"},
      {{"-H", json, "-H", "Transfer-Encoding: chunked", "--data", "{}"}, "/api/v1/dev/hubs"},
      {{"-H", "Host: tavrin.example"}, "/api/v1/health"},
      {{"-H", "Origin: http://tavrin.example"}, "/api/v1/health"},
  };
  const auto rows = table_after(page("docs/portal.md"), "## Replies");
  ASSERT_EQ(rows.size(), requests.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].at(1));
    std::string body = rows[i].at(2);
    // The body cell is a code span in single or double backticks (double ones allow a backtick
    // inside); the delimiters are cut from both ends before trimming.
    const bool doubled = body.starts_with("``");
    body = trim(body.substr(doubled ? 2 : 1, body.size() - (doubled ? 4 : 2)));
    const std::string_view ellipsis = "…";
    // A trailing "…" is cut off so that the rest can be matched as a prefix of the real body.
    if (body.ends_with(ellipsis)) body.resize(body.size() - ellipsis.size());
    const auto answer = test::portal::curl(requests[i].args, server.base() + requests[i].path);
    // The status is compared as text with the first cell, for example "413".
    EXPECT_EQ(std::to_string(answer.status), rows[i].at(0)) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(answer.body.starts_with(body)) << answer.body;
  }
  // A route's own replies are JSON.
  const auto health = test::portal::curl({}, server.base() + "/api/v1/health");
  EXPECT_EQ(health.header("content-type"), "application/json");
}

TEST(Docs, IndexedExtensionsAreTheOnesTheProgramReads) {
  std::set<std::string> documented;
  for (const auto& row :
       table_after(page("docs/indexing.md"), "Of what remains, only files with these extensions are indexed:")) {
    for (const std::string& ext : code_spans(row.at(0))) {
      SCOPED_TRACE(ext);
      documented.insert(ext);
      // The second column must be exactly the language detected for a file with that extension.
      EXPECT_EQ(store::detect_language("file" + ext), std::optional<std::string>(row.at(1)));
      // A row counts as extracted when its method says tree-sitter or line patterns; that must
      // hold exactly when a grammar exists for the language or the language is java or dart.
      const bool extracted = row.at(2).starts_with("tree-sitter") || row.at(2) == "line patterns";
      EXPECT_EQ(extracted, store::grammar_for(row.at(1)) != nullptr || row.at(1) == "java" ||
                               row.at(1) == "dart");
    }
  }
  // Guards against reading the wrong table: the Rust extension must be among the rows.
  EXPECT_TRUE(documented.contains(".rs"));
  // What the page says is skipped.
  for (const char* ext : {".kt", ".kts", ".c", ".h", ".cc", ".cpp", ".hpp", ".md", ".txt", ".json",
                          ".toml", ".yaml", ".yml", ".html", ".css", ".sh", ".rb", ".swift"}) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(store::detect_language(std::string("file") + ext), std::nullopt);
  }
}

// A comma goes before digit i when the number of digits from i to the end is a multiple of three:
// 16384 gives "16,384", 1000 gives "1,000", 999 gives "999".
std::string with_commas(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

TEST(Docs, QuotedLimitsAreTheProgramsOwn) {
  using std::to_string;
  const store::ManifestConfig manifest;
  // MiB by integer division, so a limit that is not a whole MiB is rounded down in the quote.
  const auto mib = [](uint64_t bytes) { return to_string(bytes / (1024 * 1024)) + " MiB"; };
  const auto seconds = [](std::chrono::milliseconds ms) {
    // {:g} drops a zero fraction: 2000 ms gives "2 s" and 1500 ms gives "1.5 s".
    return fmt::format("{:g} s", static_cast<double>(ms.count()) / 1000);
  };
  const std::string file_chars = with_commas(store::kFileUnitMaxChars) + " characters";
  const std::vector<std::pair<std::string, std::string>> quotes = {
      {"README.md", "first " + file_chars},
      {"docs/indexing.md", "**first " + file_chars + "**"},
      {"docs/indexing.md", "over **" + mib(store::kMaxSymbolFileBytes) + "**"},
      {"docs/indexing.md", "cut at " + with_commas(store::kMaxSignatureBytes) + " bytes"},
      {"docs/indexing.md", "**" + seconds(store::kParseTimeBase) + " plus " +
                               seconds(store::kParseTimePerMiB) + " per MiB**"},
      {"docs/indexing.md", "**" + with_commas(store::kMaxQueryBytes) + " bytes** and **" +
                               to_string(store::kMaxQueryTerms) + " terms**"},
      {"docs/indexing.md",
       "**" + to_string(store::kQueryTimeBudget.count() / 1000) + "-second** budget"},
      {"docs/mcp.md", "stored first " + file_chars},
      {"docs/mcp.md", "at most " + with_commas(store::kMaxQueryBytes) + " bytes and " +
                          to_string(store::kMaxQueryTerms) + " terms, " +
                          to_string(store::kQueryTimeBudget.count() / 1000) + " s per query"},
      {"docs/mcp.md", "A line over " + mib(servers::kMaxLineBytes)},
      {"docs/mcp.md", "up to " + to_string(servers::kMaxConcurrentRequests) + " threads"},
      {"docs/mcp.md", "at most the first " + to_string(kExcerptBytes) + " bytes of a bad input"},
      {"docs/portal.md", "at most its first " + to_string(kExcerptBytes) + " bytes"},
      {"docs/portal.md", "At most " + to_string(tavrin::portal::ConnectionLimits{}.max_waiting) +
                             " connections wait there, holding at most " +
                             mib(tavrin::portal::ConnectionLimits{}.max_waiting_bytes) + " of request and reply bytes"},
      {"docs/portal.md", "within " + to_string(tavrin::portal::ConnectionLimits{}.request_time.count() / 1000) +
                             " s of its first byte"},
      {"docs/portal.md", "up to " + mib(tavrin::portal::kMaxBodyBytes) + "; one announced longer is answered 413"},
      {"docs/bridge.md", "127.0.0.1:" + to_string(servers::kBridgePort)},
      {"docs/bridge.md", "at most " + to_string(servers::kBridgeRequestBytes / 1024) + " KiB of headers"},
      {"docs/bridge.md", "At most " + to_string(servers::BridgeOptions{}.max_connections) +
                             " connections at once"},
      {"docs/bridge.md", "up to " + to_string(context::kMaxFocalFiles) + " focal files"},
      {"docs/bridge.md", "score " + to_string(context::kFocalScore) + " or more"},
      {"docs/bridge.md", "under " + to_string(context::kFreshErrorSeconds / 60) + " minutes old"},
      {"docs/bridge.md", with_commas(store::BrainConfig{}.token_cap) + " tokens when the file has none"},
      {"docs/files.md", "with a cap of " + with_commas(store::BrainConfig{}.token_cap)},
      {"docs/commands.md", "every " + to_string(context::kTrackerPeriod.count()) + " s"},
      {"docs/commands.md", "(" + to_string(context::kMaxFocusEntries) + " entries at most)"},
      {"docs/commands.md", "the " + to_string(context::kKeptSnapshots) + " newest are kept"},
      {"docs/files.md", "the " + to_string(context::kKeptSnapshots) + " newest kept"},
      {"docs/files.md", "(newest " + to_string(daemon::kLedgerLimit) + ")"},
      {"docs/watch.md", "(the newest " + to_string(daemon::kLedgerLimit) + " are kept)"},
      {"docs/watch.md", "up to " + to_string(daemon::WorkQueueLimits{}.limit) + " files per transaction"},
      {"docs/watch.md", "within " + to_string(manifest.watcher_debounce_ms) + " ms"},
      {"docs/watch.md", "changes " + to_string(manifest.loop_guard_threshold) + " times within " +
                            to_string(manifest.loop_guard_window_sec) + " s"},
      {"docs/watch.md", "pauses " + to_string(daemon::kLoopGuardPause.count()) + " s"},
      {"docs/watch.md", "after " + to_string(daemon::RetrySchedule::kMaxAttempts) + " attempts"},
      {"docs/watch.md", "still missing " + to_string(daemon::Ground::kManifestRecheck.count()) + " ms later"},
      {"docs/watch.md", "at least every " + to_string(daemon::Ground::kLookEvery.count()) + " ms"},
      {"docs/files.md", "has not ended within " + to_string(store::kGitReadLimit.count()) + " seconds is given up"},
      {"docs/files.md", "no answer within " + to_string(store::kGitReadLimit.count()) + " s;"},
      {"docs/watch.md", "does not end within " + to_string(store::kGitReadLimit.count()) + " seconds"},
      {"docs/files.md", "`watcher_debounce_ms` (" + to_string(manifest.watcher_debounce_ms) + ")"},
      {"docs/files.md", "`loop_guard_window_sec` (" + to_string(manifest.loop_guard_window_sec) + ")"},
      {"docs/files.md", "`loop_guard_threshold` (" + to_string(manifest.loop_guard_threshold) + ")"},
  };
  std::map<std::string, std::string> texts;
  for (const auto& [file, quote] : quotes) {
    // Each page is flowed once and cached, so quotes that wrap across lines still match.
    if (!texts.contains(file)) texts[file] = flowed(page(file));
    EXPECT_NE(texts[file].find(quote), std::string::npos) << file << " does not say: " << quote;
  }
}

TEST(Docs, RelativeLinksLeadToFilesOfTheTree) {
  // Matches a Markdown link target that has no '#' or ':', so links with a scheme and pure anchors
  // are skipped; a '#fragment' after the path is captured apart and not checked.
  static const std::regex link(R"(\]\(([^)#:]+)(#[^)]*)?\))");
  std::vector<fs::path> pages{kSourceDir / "README.md"};
  // Not recursive: every entry directly under docs/ is scanned, whatever its extension.
  for (const auto& entry : fs::directory_iterator(kSourceDir / "docs")) pages.push_back(entry.path());
  ASSERT_GT(pages.size(), 5u);
  for (const fs::path& file : pages) {
    const std::string text = read_text(file);
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      // Targets are resolved against the folder of the page that links to them.
      fs::path target = file.parent_path() / (*it)[1].str();
      EXPECT_TRUE(fs::exists(target)) << file << " links to " << (*it)[1];
    }
  }
}

}  // namespace
}  // namespace tavrin::test
