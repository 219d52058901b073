/*
 * Tests the code tools an MCP server offers: symbol search, symbol info, file content, project
 * context and the impact graph. Each tool is checked on its answer text, audit parameters, byte
 * count and error messages. The CodeTools fixture fills a project's local index with memory_units
 * rows written directly, or through store::index_file. It then calls the tools with a context that
 * holds only the root, or with a server context that keeps the index, an access stamper and the
 * project file memos between calls. The server-context tests require both contexts to give the
 * same outcome for every call, including after the index is replaced or removed. ImpactGraph adds
 * projects, signature snapshots and dependency arcs to the global databases. It builds child
 * workspaces whose file mtimes are set around a snapshot time.
 */
#include <gtest/gtest.h>

#include "servers/access_stamp.h"
#include "servers/mcp_tools.h"
#include "servers_fixture.h"
#include "store/dependency.h"
#include "store/global_index.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "store/symbol.h"
#include "store/utils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "context/project_context.h"

namespace tavrin::servers {
namespace {

// Fixture over the project at root_: pool_ holds the local index opened by the first unit() call,
// and count_ numbers the rows inserted so each gets a distinct id.
class CodeTools : public ServersTest {
 protected:
  // This context carries the root alone, with no index kept open, so the server-context tests use
  // it as the per-call baseline their server must match.
  McpServerContext ctx() const { return McpServerContext{root_}; }

  // A row of memory_units with the values that matter here.
  void unit(const std::string& unit_type, std::optional<std::string> file_path,
            std::optional<std::string> symbol, std::optional<std::string> language,
            const std::string& content, std::optional<std::string> intent = std::nullopt,
            const std::string& updated_at = "2024-01-01T00:00:00+00:00") {
    // The schema is applied only on the first insert, so a test that never calls unit() runs with
    // no index file at all.
    if (!pool_) pool_ = store::apply_local_schema(root_).value();
    // Ids run u1, u2, ... from count_. symbol_type copies unit_type only when a symbol is given,
    // and is NULL otherwise. updated_at also fills created_at, since both use ?9, and sha256 is
    // always 'h'.
    auto r = pool_->execute(
        "INSERT INTO memory_units (id, project_id, unit_type, file_path, symbol_name, "
        "symbol_type, language, content, semantic_intent, sha256, created_at, updated_at) "
        "VALUES (?1, '', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'h', ?9, ?9)",
        "u" + std::to_string(++count_), unit_type, file_path, symbol,
        symbol ? std::optional<std::string>(unit_type) : std::nullopt, language, content, intent,
        updated_at);
    // An ASSERT in a void helper returns only from the helper; the calling test carries on after
    // the failure is recorded.
    ASSERT_TRUE(r) << r.error().full();
  }

  // A failed call is recorded as a test failure and yields an empty string, so the caller's text
  // checks still run and fail visibly rather than reading an error as an answer.
  std::string text_of(const Result<ToolAnswer>& a) {
    EXPECT_TRUE(a) << (a ? "" : a.error().full());
    return a ? a->text : "";
  }

  // Empty until the first unit(), then reused by every later insert in the same test.
  std::optional<store::DatabasePool> pool_;
  int count_ = 0;
};

// With no index, every index tool gives the same plain answer, and asking must not create the
// index file.
TEST_F(CodeTools, WithoutAnIndexTheIndexToolsSaySoAndCreateNothing) {
  for (auto answer : {tool_search_symbols({"x"}, ctx()), tool_get_symbol_info({"x"}, ctx()),
                      tool_get_file_content({"x"}, ctx())}) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "No local memory index found.");
    // response_bytes is the byte length of the text, checked on the plain answer too.
    EXPECT_EQ(answer->response_bytes, answer->text.size());
  }
  // Three lookups later the index path is still absent, so these tools do not create an index on
  // read.
  EXPECT_FALSE(std::filesystem::exists(store::local_index_path(root_)));
  auto a = tool_search_symbols({"x"}, ctx());
  // The caller's argument is recorded under "query" even when there is nothing to search.
  EXPECT_EQ(a->audit_params.dump(), R"({"query":"x"})");
}

// Three units share the term parse_config: a file unit whose text also holds a secret, a function
// unit, and a commit unit with no path or language.
TEST_F(CodeTools, SearchSymbols) {
  unit("file", "src/config.rs", std::nullopt, "rust",
       "pub fn parse_config() reads the settings file\npassword = \"hunter22\"");
  unit("function", "src/config.rs", "parse_config", "rust", "pub fn parse_config() -> Config");
  unit("git_commit", std::nullopt, std::nullopt, std::nullopt, "Fix parse_config defaults");

  std::string text = text_of(tool_search_symbols({"parse_config"}, ctx()));
  EXPECT_TRUE(text.starts_with("Search results for query: parse_config\n\n")) << text;
  // A hit with a symbol is listed as name and type, one with no symbol as its unit type alone;
  // each hit is numbered, so only the ". " after the number is matched.
  EXPECT_NE(text.find(". parse_config (function)\n   File: src/config.rs\n   Snippet: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(". file\n   File: src/config.rs\n   Snippet: "), std::string::npos) << text;
  // The searched term is expected in square brackets somewhere in the answer.
  EXPECT_NE(text.find("[parse_config]"), std::string::npos) << text;
  // A commit hit has no path: it is listed with an empty one, not a failed search.
  EXPECT_NE(text.find(". git_commit\n   File: \n"), std::string::npos) << text;
  // Each hit ends with a blank line, so the whole answer ends in two newlines.
  EXPECT_TRUE(text.ends_with("\n\n")) << text;

  // Searching for the secret's value still finds the file unit, but the snippet shows only the
  // masked assignment.
  text = text_of(tool_search_symbols({"hunter22"}, ctx()));
  EXPECT_EQ(text.find("\"hunter22\""), std::string::npos) << "secrets are masked: " << text;
  EXPECT_NE(text.find("password = \"[SECRET_REDACTED]\""), std::string::npos) << text;

  EXPECT_EQ(text_of(tool_search_symbols({"nothingmatches"}, ctx())),
            "No search results found for query: nothingmatches");

  // Code as typed, not a full-text expression: searched as its terms.
  EXPECT_EQ(text_of(tool_search_symbols({"\"unbalanced"}, ctx())),
            "No search results found for query: \"unbalanced");
  // The parentheses and "->" are not taken as query syntax; the remaining terms still find the
  // function unit.
  text = text_of(tool_search_symbols({"parse_config() -> Config"}, ctx()));
  EXPECT_NE(text.find(". parse_config (function)\n"), std::string::npos) << text;
}

TEST_F(CodeTools, GetSymbolInfo) {
  // Seven rows define handler: src/f0.py has no language, src/f1.py alone has an intent, and the
  // rest have an empty intent.
  for (int i = 0; i < 7; ++i)
    unit("function", "src/f" + std::to_string(i) + ".py", "handler", i == 0 ? std::nullopt : std::optional<std::string>("python"),
         "def handler():", i == 1 ? std::optional<std::string>("Handles it.") : std::optional<std::string>(""));
  std::string text = text_of(tool_get_symbol_info({"handler"}, ctx()));
  EXPECT_TRUE(text.starts_with("Information for symbol: handler\n\nMatch #1:\n")) << text;
  // Matches stop at five: #5 is present and #6 is not.
  EXPECT_NE(text.find("Match #5:"), std::string::npos);
  EXPECT_EQ(text.find("Match #6:"), std::string::npos);
  // f0's missing language prints "unknown", and its empty intent prints no Semantic Intent line at
  // all.
  EXPECT_NE(text.find("  Type: function\n  File: src/f0.py\n  Language: unknown\n  Definition Snippet:\n```\ndef handler():\n```\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  Language: python\n  Semantic Intent: Handles it.\n  Definition Snippet:\n"),
            std::string::npos)
      << text;
  // Symbol lookup is case-sensitive: "Handler" finds none of the handler rows.
  EXPECT_EQ(text_of(tool_get_symbol_info({"Handler"}, ctx())),
            "Symbol 'Handler' not found in workspace database.");
  // A definition holding backticks gets a longer fence than its own runs.
  unit("constant", "src/md.py", "FENCE", "python", "FENCE = \"```\"");
  // The stored text holds a run of three backticks, so the fence around it is four long.
  EXPECT_NE(text_of(tool_get_symbol_info({"FENCE"}, ctx()))
                .find("  Definition Snippet:\n````\nFENCE = \"```\"\n````\n\n"),
            std::string::npos);
}

TEST_F(CodeTools, GetFileContent) {
  // Three rows with rising updated_at: two file units, then a newer function unit whose path also
  // holds "main".
  unit("file", "src/Main.rs", std::nullopt, "rust", "old main", std::nullopt,
       "2024-01-01T00:00:00+00:00");
  unit("file", "lib/util.rs", std::nullopt, std::nullopt, "newer util", std::nullopt,
       "2024-03-01T00:00:00+00:00");
  unit("function", "src/main_fn.rs", "main", "rust", "fn main()", std::nullopt,
       "2024-05-01T00:00:00+00:00");

  // "MAIN" matches src/Main.rs with case ignored; the newer src/main_fn.rs also holds the term but
  // is a function unit, and the answer is still the file unit.
  EXPECT_EQ(text_of(tool_get_file_content({"MAIN"}, ctx())),
            "File: src/Main.rs\nLanguage: rust\n\n```\nold main\n```\n");
  // A file unit with no language prints "unknown", as symbol info does.
  EXPECT_EQ(text_of(tool_get_file_content({"util"}, ctx())),
            "File: lib/util.rs\nLanguage: unknown\n\n```\nnewer util\n```\n");
  EXPECT_EQ(text_of(tool_get_file_content({"nope"}, ctx())),
            "File matching 'nope' not found in workspace index. Has `tavrin watch` indexed this path?");
  // No stored path holds a NUL; the pattern must not be cut short at it ("Main" would
  // match). The echo shows the argument printable.
  const std::string with_nul("Main\0zzz", 8);
  // The full eight bytes must fail to match, and the echoed argument shows the NUL as U+FFFD.
  EXPECT_EQ(text_of(tool_get_file_content({with_nul}, ctx())),
            "File matching 'Main\uFFFDzzz' not found in workspace index. Has `tavrin watch` indexed "
            "this path?");
}

TEST_F(CodeTools, GetFileContentTakesTheNamedFileBeforeLongerNamesThatHoldIt) {
  // Oldest first: every decoy is newer than the file that was named.
  const char* const stored[] = {
      "/p/src/http.py",          "/p/tests/test_http.py",
      "/p/lib/client.dart",      "/p/lib/src/browser_client.dart",
      "/p/src/EntityManager.ts", "/p/src/SqljsEntityManager.ts",
      "/p/src/orm.ts",           "/p/old_src/orm.ts",
      "/p/src/a_b.py",           "/p/src/axb.py",
      "/p/src/100%.py",          "/p/src/100x.py",
      "/p/src/Case.py",          "/p/src/case.py",  // newer, other case
      "/p/app/Main.go",          "/x/p/app/Main.go",
      "/p/docs/CONFIG.md",       "/p/docs/myconfig.md",
  };
  // Each row is one second newer than the one before, so later entries in stored are newer than
  // earlier ones.
  int second = 0;
  for (const char* path : stored)
    unit("file", path, std::nullopt, "text", path, std::nullopt,
         fmt::format("2024-01-01T00:00:{:02}+00:00", ++second));
  // Example: "HTTP" is no stored file name in its own case or in another case, so the fallback
  // takes any path holding it, newest first, and gives /p/tests/test_http.py over the older
  // /p/src/http.py. "a%b.py" holds no path literally; as a wildcard it fits both a_b.py and
  // axb.py, and the newer /p/src/axb.py wins.
  const struct {
    std::string arg;
    std::string answered;
  } cases[] = {
      // A bare file name, then a relative path: the path ends with "/" and the argument.
      {"http.py", "/p/src/http.py"},
      {"client.dart", "/p/lib/client.dart"},
      {"EntityManager.ts", "/p/src/EntityManager.ts"},
      {"lib/client.dart", "/p/lib/client.dart"},
      {"src/orm.ts", "/p/src/orm.ts"},
      {"/src/orm.ts", "/p/src/orm.ts"},
      // An absolute path is the stored path itself, not a newer one that holds it.
      {"/p/app/Main.go", "/p/app/Main.go"},
      // "%" and "_" are themselves before the fallback makes them wildcards.
      {"a_b.py", "/p/src/a_b.py"},
      {"100%.py", "/p/src/100%.py"},
      {"a%b.py", "/p/src/axb.py"},
      // The argument's own case first; then a name that differs only in ASCII case,
      // before a longer name that holds it.
      {"Case.py", "/p/src/Case.py"},
      {"CASE.PY", "/p/src/case.py"},
      {"config.md", "/p/docs/CONFIG.md"},
      // Otherwise any path that holds the argument, case ignored, newest first.
      {"test_ht", "/p/tests/test_http.py"},
      {"HTTP", "/p/tests/test_http.py"},
      {"p/app/main.GO", "/x/p/app/Main.go"},
  };
  // Each argument must select its expected row against every newer decoy in stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string text = text_of(tool_get_file_content({c.arg}, ctx()));
    // The expected path must appear both in the header and as the fenced content.
    EXPECT_TRUE(text.starts_with("File: " + c.answered + "\nLanguage: text\n\n```\n" + c.answered +
                                 "\n```\n"))
        << text.substr(0, text.find('\n'));
  }
}

// A relative path names a file from the project root before any deeper file whose path
// ends the same way, however much newer that one is.
TEST_F(CodeTools, GetFileContentReadsARelativePathFromTheProjectRoot) {
  // Stored paths are absolute under the project root, and one lies outside it in dir_.
  const std::string root = root_.string();
  // Oldest first.
  const std::string stored[] = {
      root + "/index.js",      root + "/src/core.py",         root + "/src/index.js",
      root + "/a/b/index.js",  root + "/lib/src/core.py",     dir_.path().string() + "/outside.py",
  };
  // Later rows are newer, so /lib/src/core.py is newer than /src/core.py and /a/b/index.js is
  // newer than /index.js.
  int second = 0;
  for (const std::string& path : stored)
    unit("file", path, std::nullopt, "text", path, std::nullopt,
         fmt::format("2024-01-01T00:00:{:02}+00:00", ++second));
  // Example: "core.py" has no file at the root, so the deeper ones are taken newest first, giving
  // root/lib/src/core.py (fifth) over root/src/core.py (second). "src/core.py" still names
  // root/src/core.py, though the other is newer. "./" and "../outside.py" name nothing, even
  // though outside.py is indexed.
  const struct {
    std::string arg;
    std::string answered;  // empty: not found
  } cases[] = {
      {"index.js", root + "/index.js"},
      {"./index.js", root + "/index.js"},
      {"././index.js", root + "/index.js"},
      {"src/core.py", root + "/src/core.py"},
      {"./src/core.py", root + "/src/core.py"},
      {"src/./core.py", root + "/src/core.py"},
      {"lib/../index.js", root + "/index.js"},
      {"src/index.js", root + "/src/index.js"},
      {root + "/src/../index.js", root + "/index.js"},
      // No file at the root: the deeper ones, newest first.
      {"core.py", root + "/lib/src/core.py"},
      // Read from the root, ".." names nothing outside it, whatever the index holds.
      {"../outside.py", ""},
      {"./", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string text = text_of(tool_get_file_content({c.arg}, ctx()));
    // An empty expectation means the reply must be the not-found answer.
    if (c.answered.empty())
      EXPECT_TRUE(text.starts_with("File matching")) << text.substr(0, text.find('\n'));
    else
      EXPECT_TRUE(text.starts_with("File: " + c.answered + "\n")) << text.substr(0, text.find('\n'));
  }
}

// A blank path is refused as a bad argument whether or not an index exists.
TEST_F(CodeTools, GetFileContentRefusesABlankPath) {
  for (bool indexed : {false, true}) {
    // The second pass adds a file, so the refusal cannot depend on finding nothing.
    if (indexed) unit("file", "/p/src/a.py", std::nullopt, "python", "a");
    // U+3000 is a non-ASCII space, and it counts as blank just as ASCII whitespace does.
    for (const std::string blank : {"", " ", "\t\n ", "\u3000"}) {
      SCOPED_TRACE(::testing::Message() << indexed << " '" << blank << "'");
      auto answer = tool_get_file_content({blank}, ctx());
      ASSERT_FALSE(answer);
      // The refusal is an error marked as an invalid tool argument, not an answer text.
      EXPECT_TRUE(is_invalid_tool_argument(answer.error()));
      EXPECT_EQ(answer.error().message(),
                "Invalid arguments: `path` is blank; give a file's path or name");
    }
  }
  // Whitespace inside a non-blank path is kept as part of it, so " a.py" does not find
  // /p/src/a.py.
  EXPECT_TRUE(text_of(tool_get_file_content({" a.py"}, ctx())).starts_with("File matching"))
      << "a path with a blank in it is a path";
}

// The index keeps a file's first 8192 characters; a reply whose stored text fills
// them ends with this note.
const std::string kStoredCapNote =
    "Note: The index keeps only the first 8192 characters of a file; the file continues beyond "
    "what is shown.\n";

// The reply is cut to 16 KiB, backing off so a multi-byte character is never split.
TEST_F(CodeTools, GetFileContentCutsAt16KiBOnACharacterBoundary) {
  // 16384 bytes fits exactly: no truncation note, but 16384 characters exceed the 8192-character
  // stored cap, so the cap note follows.
  std::string exact(16384, 'a');
  // 16383 bytes plus the two-byte é is 16385; a cut at 16384 would split é, so the reply keeps
  // 16383 bytes and drops é whole.
  std::string over = std::string(16383, 'b') + "é";  // 16385 bytes, the cut would split é
  unit("file", "exact.txt", std::nullopt, "text", exact);
  unit("file", "over.txt", std::nullopt, "text", over);
  EXPECT_EQ(text_of(tool_get_file_content({"exact"}, ctx())),
            "File: exact.txt\nLanguage: text\n\n```\n" + exact + "\n```\n" + kStoredCapNote);
  EXPECT_EQ(text_of(tool_get_file_content({"over"}, ctx())),
            "File: over.txt\nLanguage: text\nNote: Content truncated to 16 KB for token "
            "efficiency.\n\n```\n" + std::string(16383, 'b') + "\n```\n" + kStoredCapNote);
}

// The cap note is judged in characters of the stored text: it appears from 8192 characters on,
// however many bytes they take.
TEST_F(CodeTools, GetFileContentSaysWhenTheStoredTextIsAtItsCap) {
  const struct {
    const char* name;
    std::string content;
    bool note;
  } cases[] = {
      {"short.txt", "fn main() {}", false},
      {"below.txt", std::string(8191, 'x'), false},
      {"at.txt", std::string(8192, 'x'), true},
      // Characters, not bytes: 8191 two-byte characters are below the cap.
      {"wide_below.txt", [] { std::string s; for (int i = 0; i < 8191; ++i) s += "é"; return s; }(), false},
      {"wide_at.txt", [] { std::string s; for (int i = 0; i < 8192; ++i) s += "é"; return s; }(), true},
  };
  // Rows are written directly, so the stored text is exactly the content given, with no cut made
  // by the indexer.
  for (const auto& c : cases) unit("file", c.name, std::nullopt, "text", c.content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = text_of(tool_get_file_content({c.name}, ctx()));
    EXPECT_EQ(text.ends_with("\n```\n" + kStoredCapNote), c.note) << text.substr(0, 80);
    // Without the note, the reply ends right at the closing fence.
    EXPECT_TRUE(text.ends_with("\n```\n") || c.note);
  }
  // A file stored through the indexer: a long file keeps its first 8192 characters
  // and its reply carries the note.
  auto pool = store::apply_local_schema(root_).value();
  auto big = root_ / "big.rs";
  // 20000 characters on disk; the reply's fenced text must be the first 8192 of them, followed by
  // the note.
  test::write_text(big, std::string(20000, 'y'));
  ASSERT_TRUE(store::index_file(pool, big, "h", {}));
  std::string text = text_of(tool_get_file_content({"big.rs"}, ctx()));
  EXPECT_TRUE(text.ends_with(std::string(8192, 'y') + "\n```\n" + kStoredCapNote)) << text.size();
  // A file of exactly 8192 characters is stored whole: no note.
  auto whole = root_ / "whole.rs";
  // 8191 characters plus a newline make 8192, the same count as at.txt. This row is indexed with
  // the file's real hash, and its reply must end at the fence with no note.
  test::write_text(whole, std::string(8191, 'w') + "\n");
  ASSERT_TRUE(store::index_file(pool, whole, store::hash_file(whole).value(), {}));
  text = text_of(tool_get_file_content({"whole.rs"}, ctx()));
  EXPECT_TRUE(text.ends_with(std::string(8191, 'w') + "\n\n```\n")) << text.substr(text.size() - 150);
}

// Without a manifest the tool fails; with one, the reply names the project and masks a secret
// placed in its intent.
TEST_F(CodeTools, ProjectContextIsDedupedRedactedAndNeedsAManifest) {
  auto missing = tool_get_project_context(ctx());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Error getting context: ")) << missing.error().message();
  // The error holds just one message, with the cause's outer message folded into it.
  EXPECT_EQ(missing.error().chain().size(), 1u) << "only the outermost message of the cause";

  auto manifest = store::new_manifest("demo", root_, "rust");
  // The intent carries a key assignment that must not reach the reply unmasked.
  manifest.top_level_intent = "Ship it; api_key = \"sk-live-123456\"";
  ASSERT_TRUE(store::save_manifest(manifest, root_));
  auto answer = tool_get_project_context(ctx());
  ASSERT_TRUE(answer) << answer.error().full();
  EXPECT_NE(answer->text.find("demo"), std::string::npos) << answer->text;
  EXPECT_EQ(answer->text.find("sk-live-123456"), std::string::npos) << answer->text;
  EXPECT_NE(answer->text.find("[SECRET_REDACTED]"), std::string::npos) << answer->text;
  // This tool takes no arguments, so its audit parameters are null.
  EXPECT_TRUE(answer->audit_params.is_null());
  EXPECT_EQ(answer->response_bytes, answer->text.size());
}

// With the index path taken by a directory, opening fails, which is an error with each tool's own
// prefix rather than the no-index answer.
TEST_F(CodeTools, UnopenableIndexFailsWithTheToolsPrefix) {
  std::filesystem::create_directories(store::local_index_path(root_));  // a folder, not a file
  auto a = tool_get_file_content({"x"}, ctx());
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("File content lookup failed: ")) << a.error().message();
  auto b = tool_get_symbol_info({"x"}, ctx());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("Symbol lookup failed: ")) << b.error().message();
}

// A server's context: the index kept open, the manifest stamped on a thread and the
// project's files read again only when they change.
McpServerContext server_context(const std::filesystem::path& root) {
  // Unlike ctx(), this context holds an open index and an access stamper, and every copy shares
  // them through shared_ptr.
  McpServerContext server{root, std::make_shared<store::SharedLocalIndex>(root),
                          std::make_shared<AccessStamper>(root)};
  // The project file memos let repeated project-context calls reuse the files they read until
  // those files change.
  server.project_files = std::make_shared<context::ProjectFileMemos>();
  return server;
}

// Every answer (or -32603 message) of one call.
std::string outcome(const Result<ToolAnswer>& a) {
  // An error reduces to its message; an answer includes text, audit params and byte count, so a
  // comparison covers all three.
  if (!a) return "error: " + a.error().message();
  return a->text + "\n[params " + a->audit_params.dump() + ", " + std::to_string(a->response_bytes) +
         " bytes]";
}

TEST_F(CodeTools, AServerKeepingItsIndexOpenAnswersExactlyAsAFreshOpenPerCall) {
  // A project indexed as power-up does: names defined many times, units that rank
  // alike, a file over the stored cap, a commit.
  ASSERT_TRUE(store::save_manifest(store::new_manifest("demo", root_, "rust"), root_));
  // This pool indexes eight files through store::index_file; the server opens its own handle on
  // the same file.
  auto pool = store::apply_local_schema(root_).value();
  for (int f = 0; f < 8; ++f) {
    auto path = root_ / "src" / ("m" + std::to_string(f) + ".rs");
    test::write_text(path, "pub fn handler() {}\npub struct Config" + std::to_string(f) + " {}\n" +
                               std::string(f == 7 ? 9000 : 10, 'z'));
    std::vector<store::Symbol> symbols;
    // Each of the three names is defined in all eight files, so lookups hit many rows that rank
    // alike.
    for (const char* name : {"handler", "new", "run"}) {
      store::Symbol s;
      s.name = name;
      s.kind = store::SymbolKind::Function;
      s.signature = std::string("pub fn ") + name + "()";
      // Only odd-numbered files carry a doc, so the matches mix rows with and without one.
      s.doc = f % 2 ? "Handles it." : "";
      s.language = "rust";
      symbols.push_back(s);
    }
    ASSERT_TRUE(store::index_file(pool, path, "h" + std::to_string(f), symbols));
  }
  // A commit row is inserted directly: symbol_name abc1234, no file_path, language git.
  ASSERT_TRUE(pool.execute(
      "INSERT INTO memory_units (id, unit_type, symbol_name, language, content, sha256, "
      "created_at, updated_at) VALUES ('c1', 'git_commit', 'abc1234', 'git', 'Fix handler', 'x', "
      "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')"));

  const McpServerContext server = server_context(root_);
  const McpServerContext fresh = ctx();
  // The queries include phrases, prefixes, a column filter, OR, and malformed input; errors must
  // match between server and fresh contexts too.
  for (const std::string q : {"handler", "pub", "\"pub fn\"", "hand*", "symbol_name: run",
                              "handler OR Config3", "nothing_here", "\"unbalanced", "NEAR("}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(outcome(tool_search_symbols({q}, server)), outcome(tool_search_symbols({q}, fresh)));
  }
  for (const std::string name : {"handler", "run", "Config5", "abc1234", "Handler", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(tool_get_symbol_info({name}, server)),
              outcome(tool_get_symbol_info({name}, fresh)));
    // The index on symbol_name gives the rows a scan of the table gives.
    auto indexed = pool.query("SELECT rowid FROM memory_units WHERE symbol_name = ?1 LIMIT 5", name);
    auto scanned = pool.query(
        "SELECT rowid FROM memory_units NOT INDEXED WHERE symbol_name = ?1 LIMIT 5", name);
    ASSERT_TRUE(indexed && scanned);
    std::vector<int64_t> a, b;
    for (const auto& r : *indexed) a.push_back(r.int64(0));
    for (const auto& r : *scanned) b.push_back(r.int64(0));
    EXPECT_EQ(a, b);
  }
  // "" is refused in both contexts, and "M1.RS" checks case-insensitive matching through the kept
  // index.
  for (const std::string path : {"m3", "m7", "", "M1.RS", "none"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcome(tool_get_file_content({path}, server)),
              outcome(tool_get_file_content({path}, fresh)));
  }
  EXPECT_EQ(outcome(tool_get_project_context(server)), outcome(tool_get_project_context(fresh)));
  // The server also reports the stored cap for m7.
  EXPECT_NE(outcome(tool_get_file_content({"m7"}, server)).find("first 8192 characters"),
            std::string::npos);

  // Replaced by a new index (renamed into place), then removed: the server follows.
  auto other_root = dir_ / "other";
  // The second root needs its .tavrin directory before its index can be made there.
  std::filesystem::create_directories(other_root / ".tavrin");
  auto other = store::apply_local_schema(other_root).value();
  auto solo = other_root / "solo.rs";
  test::write_text(solo, "fn solo() {}");
  ASSERT_TRUE(store::index_file(other, solo, "s", {}));
  // The rename replaces the index file the server still has open with a different one.
  std::filesystem::rename(store::local_index_path(other_root), store::local_index_path(root_));
  // handler is absent from the new index, and the server must answer that, not its old rows.
  EXPECT_EQ(outcome(tool_search_symbols({"handler"}, server)),
            outcome(tool_search_symbols({"handler"}, fresh)));
  // The new index's only file is found through the server.
  EXPECT_NE(outcome(tool_search_symbols({"solo"}, server)).find("solo.rs"), std::string::npos);
  std::filesystem::remove(store::local_index_path(root_));
  // Once the file is removed, the server gives the no-index answer and, as the next line checks,
  // does not recreate the file.
  EXPECT_TRUE(outcome(tool_search_symbols({"solo"}, server)).starts_with("No local memory index found."));
  EXPECT_FALSE(std::filesystem::exists(store::local_index_path(root_)));
}

// What a server keeps of the manifest, Tavrin.toml and git's HEAD gives the answer a
// fresh read gives, before and after each of them changes.
TEST_F(CodeTools, AServersProjectContextFollowsItsManifestSettingsAndBranch) {
  ASSERT_TRUE(store::save_manifest(store::new_manifest("demo", root_, "rust"), root_));
  unit("function", "src/a.rs", "alpha", "rust", "fn alpha()");
  unit("class", "src/a.rs", "Beta", "rust", "class Beta");
  const McpServerContext server = server_context(root_);
  // Returns the server's outcome after checking it against a fresh context, so each step can
  // inspect the text.
  auto same_answer = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const std::string kept = outcome(tool_get_project_context(server));
    EXPECT_EQ(kept, outcome(tool_get_project_context(ctx())));
    return kept;
  };
  // Each step compares twice before the change, so the second compares a kept state, then makes
  // the change and compares again.
  auto step = [&](const std::string& what, const std::function<void()>& change) {
    // The files' times fall behind the clock, so that the server keeps what it reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // The sleep before this is what lets file times fall behind the clock, so unchanged files
    // count as unchanged on the next call.
    same_answer("before: " + what);
    same_answer("kept before: " + what);
    change();
    return same_answer(what);
  };
  // Changing the intent through update_manifest must show in the server's next answer.
  EXPECT_NE(step("the intent set", [&] {
              ASSERT_TRUE(store::update_manifest(root_, [](store::TavrinManifest& m) -> Result<void> {
                m.top_level_intent = "Ship the parser";
                return {};
              }));
            }).find("Ship the parser"),
            std::string::npos);
  // After the profile is set in the settings file, the function alpha no longer appears in the
  // answer, while the class row is not checked.
  EXPECT_EQ(step("the profile set", [&] {
              test::write_text(root_ / "Tavrin.toml", "profile = \"openai\"\n");
            }).find("alpha"),
            std::string::npos)
      << "openai lists classes alone";
  // The branch line appears only once the root is a repository with a commit.
  EXPECT_NE(step("a repository made", [&] {
              test::git_init(root_);
              test::git(root_, {"commit", "-q", "--allow-empty", "-m", "first"});
            }).find("**Branch:** `main`"),
            std::string::npos);
  // A new branch checked out changes the branch in the server's answer.
  EXPECT_NE(step("a branch checked out", [&] {
              test::git(root_, {"checkout", "-q", "-b", "topic"});
            }).find("**Branch:** `topic`"),
            std::string::npos);
}

TEST_F(CodeTools, AServerStampsTheLastAccessOnceItsStamperEnds) {
  auto manifest = store::new_manifest("demo", root_, "rust");
  // A time well in the past, so any stamp made during the test is later.
  const Timestamp long_ago = parse_rfc3339("2020-01-01T00:00:00Z").value();
  manifest.last_accessed = long_ago;
  ASSERT_TRUE(store::save_manifest(manifest, root_));
  {
    // The server leaves scope at the end of this block, which ends its stamper; the manifest is
    // then checked for a newer last access.
    McpServerContext server = server_context(root_);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tool_get_project_context(server));
  }
  EXPECT_GT(store::read_manifest(root_)->last_accessed, long_ago);

  // A damaged manifest fails the call as before, and nothing is stamped.
  test::write_text(store::manifest_path(root_), "{ not json");
  McpServerContext server = server_context(root_);
  auto failed = tool_get_project_context(server);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Error getting context: ")) << failed.error().message();
}

TEST_F(CodeTools, QueriesFromTheCallerAreBounded) {
  unit("function", "src/a.rs", "a", "rust", "fn a()");
  std::string many;
  // Per hundred terms, ten take 3 bytes ("w0 ") and ninety take 4 ("w10 "), which is 390 bytes, so
  // 3900 in all. The length limit is reported, not the term count.
  for (int i = 0; i < 1000; ++i) many += "w" + std::to_string(i % 100) + " ";
  auto search = tool_search_symbols({many}, ctx());
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().message(), "Search failed: Query too long: " +
                                          std::to_string(many.size()) + " bytes (limit 1024)");
  // 26 letters plus 7 more terms make 33, one over the limit of 32.
  auto terms = tool_search_symbols({"a b c d e f g h i j k l m n o p q r s t u v w x y z a1 b1 c1 d1 e1 f1 g1"}, ctx());
  ASSERT_FALSE(terms);
  EXPECT_EQ(terms.error().message(), "Search failed: Query has too many terms: 33 (limit 32)");
  // Symbol names share the search's length limit of 1024 bytes.
  auto name = tool_get_symbol_info({std::string(2000, 'n')}, ctx());
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "Symbol lookup failed: Query too long: 2000 bytes (limit 1024)");
  // The caller's argument: -32602, not a failure of the tool.
  for (const auto* refused : {&search, &terms, &name})
    EXPECT_TRUE(is_invalid_tool_argument(refused->error())) << refused->error().message();
  // Refused calls leave no audit entries.
  EXPECT_TRUE(audit_entries().empty());
}

// Fixture that fills the global registry and dependency database and builds child workspaces with
// their own local indexes.
class ImpactGraph : public CodeTools {
 protected:
  // The registered path for the index directory is always root/.tavrin.
  void project(const std::string& id, const std::string& name, const std::filesystem::path& root) {
    auto r = global().execute(
        "INSERT INTO projects (id, name, root_path, tavrin_path, language, last_accessed, "
        "created_at) VALUES (?1, ?2, ?3, ?4, 'rust', 't', 't')",
        id, name, root.string(), (root / ".tavrin").string());
    ASSERT_TRUE(r) << r.error().full();
  }
  // A snapshot last seen at `last_seen` whose signature last changed at `changed`
  // (none: never changed since the first run).
  void snapshot(const std::string& project_id, const std::string& symbol,
                const std::string& last_seen, std::optional<std::string> changed = std::nullopt) {
    // The id is project_id followed by the symbol; type 'struct' and hash 'abc123' are fixed, as
    // the expected headers show.
    auto r = global().execute(
        "INSERT INTO signature_snapshots (id, project_id, symbol_name, symbol_type, "
        "signature_hash, last_seen_at, changed_at) VALUES (?1, ?2, ?3, 'struct', 'abc123', ?4, ?5)",
        project_id + symbol, project_id, symbol, last_seen, changed);
    ASSERT_TRUE(r) << r.error().full();
  }
  // Registers child as a consumer of parent; the id joins the two ids.
  void arc(const std::string& parent, const std::string& child) {
    auto r = global().execute(
        "INSERT INTO workspace_dependencies (id, parent_id, child_id, created_at) "
        "VALUES (?1, ?2, ?3, 't')",
        parent + child, parent, child);
    ASSERT_TRUE(r) << r.error().full();
  }
  // Opens the registry first, then the dependency database, once per test, and returns the held
  // handle on later calls.
  store::DatabasePool global() {
    if (!global_) {
      EXPECT_TRUE(store::open_global_index());
      global_ = store::open_dependency_db().value();
    }
    return *global_;
  }
  // A child workspace whose index holds one file unit per (path, content).
  std::filesystem::path child(const std::string& name,
                              std::vector<std::pair<std::string, std::string>> files) {
    auto root = dir_ / name;
    std::filesystem::create_directories(root / ".tavrin");
    auto pool = store::apply_local_schema(root).value();
    int n = 0;
    for (auto& [rel, content] : files) {
      auto path = root / rel;
      std::filesystem::create_directories(path.parent_path());
      test::write_text(path, content);
      // The unit's file_path is absolute, and its content matches the file written on disk.
      auto r = pool.execute(
          "INSERT INTO memory_units (id, unit_type, file_path, content, created_at, updated_at) "
          "VALUES (?1, 'file', ?2, ?3, 't', 't')",
          name + std::to_string(++n), path.string(), content);
      EXPECT_TRUE(r);
    }
    return root;
  }
  // Sets both access and modification time to the given whole seconds.
  static void set_mtime(const std::filesystem::path& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::optional<store::DatabasePool> global_;
};

// Without a global index, the trace fails with the prefix and a fixed cause.
TEST_F(ImpactGraph, MissingGlobalIndexFails) {
  auto a = tool_get_impact_graph({"Config"}, ctx());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().full(), "Impact trace failed: Failed to open global database");
}

TEST_F(ImpactGraph, UnknownSymbolIsAnAnswer) {
  // Only the registry exists here, with no snapshot table, yet an unknown symbol is still an
  // answer.
  ASSERT_TRUE(store::open_global_index());  // registry only: no snapshot table yet
  const std::string not_registered =
      "Symbol 'Config' is not registered in any signature snapshots. Run `tavrin analyze` on "
      "the parent workspace first.";
  EXPECT_EQ(text_of(tool_get_impact_graph({"Config"}, ctx())), not_registered);
  // Creating the dependency database makes the tables, and the answer is unchanged.
  global();
  auto a = tool_get_impact_graph({"Config"}, ctx());
  EXPECT_EQ(text_of(a), not_registered);
  EXPECT_EQ(a->audit_params.dump(), R"({"symbol":"Config"})");
}

// A snapshot pointing to a project absent from the registry fails the trace instead of producing
// an answer.
TEST_F(ImpactGraph, SnapshotOfAnUnregisteredProjectFails) {
  snapshot("ghost", "Config", "2024-01-01T00:00:00+00:00");
  auto a = tool_get_impact_graph({"Config"}, ctx());
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("Impact trace failed: ")) << a.error().message();
}

// A registered source with a snapshot and no arcs gives the header and a no-consumers line.
TEST_F(ImpactGraph, NoChildren) {
  project("p1", "core", dir_ / "core");
  snapshot("p1", "Config", "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(text_of(tool_get_impact_graph({"Config"}, ctx())),
            "⚡ CASCADING MUTATION TRACER\n"
            "  Symbol: Config (struct)\n"
            "  Source: core (" + (dir_ / "core").string() + ")\n"
            "  Current Hash: abc123\n"
            "  Last Changed: 2024-01-01T00:00:00+00:00\n"
            "\nTracing usages across consumer workspaces...\n\n"
            "  No downstream consumer projects registered for 'core'.\n");
}

TEST_F(ImpactGraph, ChildFilesAreJudgedAgainstTheSnapshotTime) {
  // The Unix seconds of the snapshot's changed_at.
  constexpr time_t kSnapshot = 1704067200;  // 2024-01-01T00:00:00Z
  project("p1", "core", dir_ / "core");
  snapshot("p1", "Config", "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00");
  // old.rs and same.rs mention Config; other.rs does not, so it is left out of the listing.
  auto app = child("app", {{"src/old.rs", "use core::Config; // password = \"hunter22\""},
                           {"src/same.rs", "let c: Config;"},
                           {"src/other.rs", "nothing here"}});
  set_mtime(app / "src/old.rs", kSnapshot - 1);
  // A file modified exactly at the change time counts as synced, as the expectation below shows.
  set_mtime(app / "src/same.rs", kSnapshot);
  auto quiet = child("quiet", {{"a.rs", "no usage"}});
  project("c1", "app", app);
  project("c2", "quiet", quiet);
  // This child has no directory or index; it is passed over without failing the trace.
  project("c3", "unindexed", dir_ / "unindexed");
  arc("p1", "c1");
  arc("p1", "c2");
  arc("p1", "c3");

  std::string text = text_of(tool_get_impact_graph({"Config"}, ctx()));
  EXPECT_NE(text.find("  Consumer Workspace `app`:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    ├── src/old.rs  [⚠️ MUTATED] (File out-of-date, modified before parent "
                      "signature change)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    ├── src/same.rs  [✓ Synced] (Modified after parent signature change)\n"),
            std::string::npos)
      << text;
  // Files and children with no mention of the symbol are left out, and because app has usage, no
  // no-usage line is printed.
  EXPECT_EQ(text.find("other.rs"), std::string::npos);
  EXPECT_EQ(text.find("quiet"), std::string::npos);
  EXPECT_EQ(text.find("No downstream usage"), std::string::npos);

  // Only a child whose index exists but cannot be opened fails the whole trace.
  std::filesystem::remove_all(quiet / ".tavrin");
  // An index path that is a directory exists but cannot be opened, which unlike a missing one
  // fails the whole trace.
  std::filesystem::create_directories(quiet / ".tavrin" / "index.sqlite");
  auto broken = tool_get_impact_graph({"Config"}, ctx());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Impact trace failed: Cannot open local DB: "))
      << broken.error().message();
}

// A rerun of analyze moves `last_seen_at` but not `changed_at`: a consumer updated
// after the change stays synced, and a signature that never changed leaves every
// consumer synced.
TEST_F(ImpactGraph, ConsumersAreJudgedAgainstTheLastChangeNotTheLastRun) {
  constexpr time_t kChange = 1704067200;  // 2024-01-01T00:00:00Z
  project("p1", "core", dir_ / "core");
  // Config changed in January and was last seen in June; Stable has no changed_at.
  snapshot("p1", "Config", "2024-06-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00");
  snapshot("p1", "Stable", "2024-06-01T00:00:00+00:00");
  auto app = child("app", {{"before.rs", "Config Stable"}, {"between.rs", "Config Stable"}});
  set_mtime(app / "before.rs", kChange - 1);
  // A day after the change yet months before the last run: judged against the change, so it is
  // synced.
  set_mtime(app / "between.rs", kChange + 86400);
  project("c1", "app", app);
  arc("p1", "c1");

  std::string changed = text_of(tool_get_impact_graph({"Config"}, ctx()));
  EXPECT_NE(changed.find("  Last Changed: 2024-01-01T00:00:00+00:00\n"), std::string::npos) << changed;
  EXPECT_NE(changed.find("before.rs  [⚠️ MUTATED]"), std::string::npos) << changed;
  EXPECT_NE(changed.find("between.rs  [✓ Synced]"), std::string::npos) << changed;

  // Without a changed_at, no consumer file is marked as mutated, even one older than the last run.
  std::string stable = text_of(tool_get_impact_graph({"Stable"}, ctx()));
  EXPECT_NE(stable.find("before.rs  [✓ Synced]"), std::string::npos) << stable;
  EXPECT_NE(stable.find("between.rs  [✓ Synced]"), std::string::npos) << stable;
  EXPECT_EQ(stable.find("MUTATED"), std::string::npos) << stable;
}

TEST_F(ImpactGraph, NoUsageInAnyChild) {
  project("p1", "core", dir_ / "core");
  // The snapshot's time is not a timestamp, and the single child file does not mention Config.
  snapshot("p1", "Config", "not a time");
  project("c1", "app", child("app", {{"main.rs", "fn main() {}"}}));
  arc("p1", "c1");
  std::string text = text_of(tool_get_impact_graph({"Config"}, ctx()));
  // The trace still answers, ending with the no-usage line after the tracing header.
  EXPECT_TRUE(text.ends_with("...\n\n  No downstream usage of 'Config' detected in children.\n")) << text;
}

}  // namespace
}  // namespace tavrin::servers
