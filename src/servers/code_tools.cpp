// The code-memory tools: they read the bound workspace's local index (and, for the
// impact tracer, the global index and the children's indexes) and never write a
// row. The bound workspace's index is the server's open one (McpServerContext);
// every other pool they open lives for one call. Queries whose text comes from the
// caller are bounded (store/query_bounds.h). Every name, path and snippet in an
// answer, and the caller's text it echoes, is shown through store/shown.h (masked,
// then printable, one record a line) as it is put in a store::MaskedAnswer item;
// each item (a record's lines, a quoted text, a note, the answer's own frame) is
// masked on its own, so that a secret's start in one item and its end in another
// never join the two, and once: the pieces shown, the frame the program's own.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context/dedup.h"
#include "context/project_context.h"
#include "common/ids.h"
#include "common/utf8.h"
#include "servers/access_stamp.h"
#include "servers/mcp_tools.h"
#include "store/global_index.h"
#include "store/graph.h"
#include "store/local_index.h"
#include "store/memory_search.h"
#include "store/query_bounds.h"
#include "store/masked_answer.h"
#include "store/shown.h"


namespace tavrin::servers {

namespace {

constexpr char kNoIndexAnswer[] = "No local memory index found.";
constexpr size_t kFileContentLimit = 16384;
constexpr int64_t kSearchLimit = 20;
constexpr int kSnippetTokens = 10;

store::MaskedAnswer no_index_answer() {
  store::MaskedAnswer answer;
  answer.add_shown(kNoIndexAnswer);
  return answer;
}

ToolAnswer make_answer(store::MaskedAnswer answer, json params) {
  const uint64_t bytes = answer.size();
  return ToolAnswer(std::move(answer), std::move(params), bytes);
}

// The tool's -32603 failure: its prefix and the outermost message of the cause.
Error tool_failure(std::string_view prefix, const Error& cause) {
  return Error(fmt::format("{}: {}", prefix, cause.message()));
}

// The bound project's index with the schema in place, or none when nothing exists
// at its path (then nothing is opened or created). A server keeps the index open;
// a context made for one call opens it for that call.
Result<std::optional<store::PooledConnection>> index_connection(const McpServerContext& ctx) {
  constexpr auto kApply = store::SharedLocalIndex::SchemaUse::Apply;
  if (ctx.local_index) return ctx.local_index->acquire(kApply);
  return store::SharedLocalIndex(ctx.root).acquire(kApply);
}

// The text as a LIKE pattern that matches it literally, under ESCAPE '\'.
std::string like_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The argument with its leading "./" (one or more) removed: the same path, as read from
// the project root.
std::string_view without_dot_slash(std::string_view path) {
  while (path.starts_with("./")) {
    path.remove_prefix(2);
    while (path.starts_with('/')) path.remove_prefix(1);
  }
  return path;
}

// The stored path text an argument names exactly: an absolute path as it is (made
// lexically normal), a relative one read from the project root ("a/./b" is "a/b").
// None for a relative path that climbs out of the root: it names no project file.
std::optional<std::string> exact_path_text(const std::filesystem::path& root,
                                           std::string_view argument) {
  const std::filesystem::path path(argument);
  if (path.is_absolute()) return store::file_path_text(path.lexically_normal());
  const std::filesystem::path inside = path.lexically_normal();
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return store::file_path_text((root / inside).lexically_normal());
}

// The file unit `get_file_content` answers with (file_path, content, language,
// sha256), best match first:
// 1. the stored path the argument names exactly: an absolute path, or a path read
//    from the project root (a leading "./" removed), found through
//    idx_memory_file_path; so "index.js" is the root's own file, never a newer
//    deeper one;
// 2. a path that ends with "/" and the fragment (a relative path or a bare file
//    name; a fragment that starts with "/" brings its own), so "http.py" is
//    src/http.py and not tests/test_http.py; in these two steps "%" and "_" are
//    themselves, and a match in the fragment's own case comes before one that
//    differs in ASCII case;
// 3. any path that holds the fragment, as a LIKE pattern (ASCII case ignored,
//    "%" and "_" wildcards).
// The fragment is the argument without its leading "./". Among equals, the newest.
// Steps 2 and 3 are one pass over the file units, as the substring search alone was:
// every path of step 2 matches step 3's pattern, so step 2 only ranks what that pass
// finds. Only stored rows are ever matched: no path is read from the disk.
Result<std::optional<store::Row>> find_file_unit(store::Connection& conn,
                                                 const std::filesystem::path& root,
                                                 const std::string& argument) {
  // SQLite's LIKE reads its pattern up to the first NUL, which would turn "a\0b" into
  // a match for "a"; no stored path holds a NUL, so such a fragment matches nothing.
  if (argument.find('\0') != std::string::npos) return std::optional<store::Row>();
  // The argument's own text first: a stored path, whatever its form, is itself.
  std::vector<std::string> exact{argument};
  if (auto named = exact_path_text(root, argument); named && *named != argument)
    exact.push_back(std::move(*named));
  for (const std::string& path : exact) {
    // "+unit_type" keeps the planner on the path index rather than the type index.
    auto row = TRY(conn.query_optional(
        "SELECT file_path, content, language, sha256 FROM memory_units "
        "WHERE file_path = ?1 AND +unit_type = 'file' ORDER BY updated_at DESC LIMIT 1",
        path));
    if (row) return row;
  }
  const std::string fragment(without_dot_slash(argument));
  // "./" names the root folder, which is no file; an empty fragment would match them all.
  if (fragment.empty()) return std::optional<store::Row>();
  const std::string tail = fragment.starts_with('/') ? fragment : "/" + fragment;
  return conn.query_optional(
      "SELECT file_path, content, language, sha256 FROM memory_units "
      "WHERE unit_type = 'file' AND file_path LIKE ?1 "
      "ORDER BY CASE WHEN substr(file_path, -length(?2)) = ?2 THEN 0 "
      "WHEN file_path LIKE ?3 ESCAPE '\\' OR file_path LIKE ?4 ESCAPE '\\' THEN 1 "
      "ELSE 2 END, updated_at DESC LIMIT 1",
      fmt::format("%{}%", fragment), tail, like_literal(fragment), "%" + like_literal(tail));
}

}  // namespace

Result<ToolAnswer> tool_get_project_context(const McpServerContext& ctx) {
  context::ProjectContextSources sources;
  sources.local_index = ctx.local_index.get();
  sources.dependency_db = ctx.dependency_db.get();
  sources.unit_counts = ctx.unit_counts.get();
  sources.files = ctx.project_files.get();
  if (auto access = ctx.access) sources.stamp_access = [access] { access->note_access(); };
  auto text = context::build_project_context(ctx.root, {}, sources);
  if (!text) return fail(tool_failure("Error getting context", text.error()));
  return make_answer(std::move(*text).rewritten(context::dedupe_symbol_bodies), nullptr);
}

Result<ToolAnswer> tool_search_symbols(const SearchSymbolsArgs& args, const McpServerContext& ctx) {
  constexpr std::string_view kPrefix = "Search failed";
  TRY_VOID(check_query_argument(kPrefix, args.query));
  json params{{"query", args.query}};
  auto conn = index_connection(ctx);
  if (!conn) return fail(tool_failure(kPrefix, conn.error()));
  if (!*conn) return make_answer(no_index_answer(), params);
  auto hits = store::run_bounded_query(***conn, args.query, [&](store::Connection& c) {
    return store::search_memory(c, args.query, kSearchLimit, kSnippetTokens);
  });
  if (!hits) return fail(tool_failure(kPrefix, hits.error()));
  // Texts from the index and the caller are shown masked and printable, one record a
  // line: a file name cannot forge a result line in what the agent reads.
  using store::Shown;
  store::MaskedAnswer answer;
  if (hits->empty()) {
    answer.add_shown("No search results found for query: {}", Shown::name(args.query));
    return make_answer(std::move(answer), params);
  }
  answer.add_shown("Search results for query: {}\n\n", Shown::name(args.query));
  int i = 0;
  for (const auto& hit : *hits) {
    if (hit.symbol_name)
      answer.add_shown("{}. {} ({})\n", ++i, Shown::name(*hit.symbol_name),
                       Shown::name(hit.unit_type));
    else
      answer.add_shown("{}. {}\n", ++i, Shown::name(hit.unit_type));
    // A commit unit has no path; it shows as an empty one rather than failing the search.
    answer.add_shown("   File: {}\n", Shown::name(hit.file_path.value_or("")));
    if (hit.snippet) answer.add_shown("   Snippet: {}\n", Shown::line(*hit.snippet));
    answer.add_shown("\n");
  }
  return make_answer(std::move(answer), params);
}

Result<ToolAnswer> tool_get_symbol_info(const GetSymbolInfoArgs& args, const McpServerContext& ctx) {
  constexpr std::string_view kPrefix = "Symbol lookup failed";
  TRY_VOID(check_query_argument(kPrefix, args.name));
  json params{{"name", args.name}};
  auto conn = index_connection(ctx);
  if (!conn) return fail(tool_failure(kPrefix, conn.error()));
  if (!*conn) return make_answer(no_index_answer(), params);
  // Served by idx_memory_symbol_name, whose entries of one name are in rowid order:
  // the same rows in the same order as a scan of the table.
  auto rows = store::run_bounded_query(***conn, args.name, [&](store::Connection& c) {
    return c.query(
        "SELECT unit_type, file_path, content, semantic_intent, language FROM memory_units "
        "WHERE symbol_name = ?1 LIMIT 5",
        args.name);
  });
  if (!rows) return fail(tool_failure(kPrefix, rows.error()));
  using store::Shown;
  store::MaskedAnswer answer;
  if (rows->empty()) {
    answer.add_shown("Symbol '{}' not found in workspace database.", Shown::name(args.name));
    return make_answer(std::move(answer), params);
  }
  answer.add_shown("Information for symbol: {}\n\n", Shown::name(args.name));
  int i = 0;
  for (const auto& row : *rows) {
    answer.add_shown("Match #{}:\n", ++i);
    answer.add_shown("  Type: {}\n", Shown::name(row.text(0)));
    answer.add_shown("  File: {}\n", Shown::name(row.text(1)));
    answer.add_shown("  Language: {}\n", Shown::name(row.optional_text(4).value_or("unknown")));
    if (auto intent = row.optional_text(3); intent && !intent->empty())
      answer.add_shown("  Semantic Intent: {}\n", Shown::line(*intent));
    answer.add_shown("  Definition Snippet:\n");
    answer.add_shown("{}\n\n", Shown::line(row.text(2)).fenced());
  }
  return make_answer(std::move(answer), params);
}

Result<ToolAnswer> tool_get_file_content(const GetFileContentArgs& args,
                                         const McpServerContext& ctx) {
  // A blank fragment would match every path and answer with whichever file changed
  // last: never the one the agent meant.
  if (trim_unicode(args.path).empty())
    return fail(invalid_tool_argument(
        "Invalid arguments: `path` is blank; give a file's path or name"));
  json params{{"path", args.path}};
  constexpr std::string_view kPrefix = "File content lookup failed";
  auto conn = index_connection(ctx);
  if (!conn) return fail(tool_failure(kPrefix, conn.error()));
  if (!*conn) return make_answer(no_index_answer(), params);
  auto row = find_file_unit(***conn, ctx.root, args.path);
  if (!row) return fail(tool_failure(kPrefix, row.error()));
  using store::Shown;
  store::MaskedAnswer answer;
  if (!*row) {
    answer.add_shown(
        "File matching '{}' not found in workspace index. Has `tavrin watch` indexed this path?",
        Shown::name(args.path));
    return make_answer(std::move(answer), params);
  }
  const std::string stored = (*row)->text(1);
  // Masked before it is cut, so that a secret straddling the cut is still masked; shown
  // with its line feeds and tabs, as the file has them.
  const Shown content = Shown::prose(stored);
  answer.add_shown("File: {}\n", Shown::name((*row)->text(0)));
  answer.add_shown("Language: {}\n", Shown::name((*row)->optional_text(2).value_or("unknown")));
  if (content.size() > kFileContentLimit)
    answer.add_shown("Note: Content truncated to 16 KB for token efficiency.\n");
  answer.add_shown("\n");
  answer.add_shown("{}\n", content.cut(kFileContentLimit).fenced());
  // The index keeps only a file's first characters: say so when the stored text
  // fills them, rather than pass the cut off as the end of the file. Stored text
  // whose hash is the file's own is the whole file, however long.
  if (count_chars(stored) >= store::kFileUnitMaxChars &&
      (*row)->optional_text(3) != sha256_hex(stored))
    answer.add_shown(
        "Note: The index keeps only the first {} characters of a file; the file continues "
        "beyond what is shown.\n",
        store::kFileUnitMaxChars);
  return make_answer(std::move(answer), params);
}

namespace {

// The tracer's answer: the same trace as `graph --trace`, as plain text, one item a
// line. The symbol is the caller's text; names, paths and snapshot values are stored
// text.
Result<store::MaskedAnswer> trace_impact(const std::string& symbol_text) {
  using store::Shown;
  auto trace = TRY(store::trace_symbol_impact(symbol_text));
  const Shown symbol = Shown::name(symbol_text);
  store::MaskedAnswer answer;
  if (!trace.snapshot) {
    answer.add_shown(
        "Symbol '{}' is not registered in any signature snapshots. Run `tavrin analyze` on the "
        "parent workspace first.",
        symbol);
    return answer;
  }
  answer.add_shown("⚡ CASCADING MUTATION TRACER\n");
  answer.add_shown("  Symbol: {} ({})\n", symbol, Shown::name(trace.snapshot->symbol_type));
  answer.add_shown("  Source: {} ({})\n", Shown::name(trace.source_name),
                   Shown::name(trace.source_root));
  answer.add_shown("  Current Hash: {}\n", Shown::name(trace.snapshot->signature_hash));
  answer.add_shown("  Last Changed: {}\n", Shown::name(trace.snapshot->last_changed()));
  answer.add_shown("\nTracing usages across consumer workspaces...\n\n");
  if (!trace.has_children) {
    answer.add_shown("  No downstream consumer projects registered for '{}'.\n",
                     Shown::name(trace.source_name));
    return answer;
  }
  for (const auto& consumer : trace.consumers) {
    answer.add_shown("  Consumer Workspace `{}`:\n", Shown::name(consumer.name));
    for (const auto& file : consumer.files) {
      if (file.synced)
        answer.add_shown("    ├── {}  [✓ Synced] (Modified after parent signature change)\n",
                         Shown::name(file.shown_path));
      else
        answer.add_shown(
            "    ├── {}  [⚠️ MUTATED] (File out-of-date, modified before parent signature "
            "change)\n",
            Shown::name(file.shown_path));
    }
  }
  if (trace.consumers.empty())
    answer.add_shown("  No downstream usage of '{}' detected in children.\n", symbol);
  return answer;
}

}  // namespace

Result<ToolAnswer> tool_get_impact_graph(const GetImpactGraphArgs& args, const McpServerContext&) {
  auto answer = trace_impact(args.symbol);
  if (!answer) return fail(tool_failure("Impact trace failed", answer.error()));
  return make_answer(std::move(*answer), json{{"symbol", args.symbol}});
}

}  // namespace tavrin::servers
