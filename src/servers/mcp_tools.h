// The bodies of the eight MCP tools and their argument records.
//
// A body succeeds with its answer text, the `params` value for the audit log and the
// byte count the audit records, or fails with the whole text of its -32603 message
// (for example "Search failed: no such column: x"). Problems a tool describes in its
// answer (no index, no match) are successes and are audited like any other answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "servers/mcp.h"
#include "store/masked_answer.h"
#include "store/query_bounds.h"

namespace tavrin::servers {

// A body's refusal of an argument value that its record accepts (a blank path): the
// frame answers it with -32602 and the message instead of -32603, and audits nothing.
// The cause marks it; a body's other failures are a single message.
inline constexpr std::string_view kInvalidToolArgument = "invalid tool argument";
inline Error invalid_tool_argument(std::string message) {
  return Error(std::string(kInvalidToolArgument)).context(std::move(message));
}
inline bool is_invalid_tool_argument(const Error& error) {
  return error.chain().size() == 2 && error.chain()[1] == kInvalidToolArgument;
}

// A search text beyond the bounds of a query (store/query_bounds.h: too many terms) is
// the caller's argument too: refused as invalid_tool_argument with "<prefix>: " and the
// bound's message, before the tool opens anything.
inline Result<void> check_query_argument(std::string_view prefix, std::string_view query) {
  auto bounded = store::check_query_size(query);
  if (!bounded)
    return fail(invalid_tool_argument(fmt::format("{}: {}", prefix, bounded.error().message())));
  return {};
}

// A body's answer. Its text is made only from a store::MaskedAnswer: every item of
// it (a result, a match's lines, a quoted text, the answer's own frame) masked on
// its own, so that a secret's start in one item and its end in another never join
// the items between them.
struct ToolAnswer {
  ToolAnswer(store::MaskedAnswer answer, json params, uint64_t bytes)
      : text(std::move(answer).text()), audit_params(std::move(params)), response_bytes(bytes) {}

  std::string text;
  json audit_params;
  uint64_t response_bytes = 0;
};

struct SearchSymbolsArgs { std::string query; };
struct GetImpactGraphArgs { std::string symbol; };
struct GetSymbolInfoArgs { std::string name; };
struct GetFileContentArgs { std::string path; };
struct GetUserContextArgs {
  std::string tab_id;
  std::optional<std::string> topic;
  std::optional<std::string> llm;
};
struct PushToMasterBrainArgs {
  std::string title;
  std::string content;
  std::optional<std::string> author;
  std::optional<std::string> local_episode_id;
};
struct QueryMasterBrainArgs {
  std::string query;
  std::optional<uint32_t> limit;
};

// Workspace code memory (the bound project's index and the global index).
Result<ToolAnswer> tool_get_project_context(const McpServerContext& ctx);
Result<ToolAnswer> tool_search_symbols(const SearchSymbolsArgs& args, const McpServerContext& ctx);
Result<ToolAnswer> tool_get_impact_graph(const GetImpactGraphArgs& args,
                                         const McpServerContext& ctx);
Result<ToolAnswer> tool_get_symbol_info(const GetSymbolInfoArgs& args, const McpServerContext& ctx);
Result<ToolAnswer> tool_get_file_content(const GetFileContentArgs& args,
                                         const McpServerContext& ctx);

// Personal and team memory (the per-user sessions database).
Result<ToolAnswer> tool_get_user_context(const GetUserContextArgs& args,
                                         const McpServerContext& ctx);
Result<ToolAnswer> tool_push_to_master_brain(const PushToMasterBrainArgs& args,
                                             const McpServerContext& ctx);
Result<ToolAnswer> tool_query_master_brain(const QueryMasterBrainArgs& args,
                                           const McpServerContext& ctx);

}  // namespace tavrin::servers
