#include "servers/mcp_tools.h"

namespace tavrin::servers {

Result<ToolAnswer> tool_get_project_context(const McpServerContext&) {
  return fail("Error getting context: not available yet");
}
Result<ToolAnswer> tool_search_symbols(const SearchSymbolsArgs& a, const McpServerContext&) {
  return ToolAnswer{"No search results found for query: " + a.query, json{{"query", a.query}}, 0};
}
Result<ToolAnswer> tool_get_impact_graph(const GetImpactGraphArgs&, const McpServerContext&) {
  return fail("Impact trace failed: not available yet");
}
Result<ToolAnswer> tool_get_symbol_info(const GetSymbolInfoArgs&, const McpServerContext&) {
  return fail("Symbol lookup failed: not available yet");
}
Result<ToolAnswer> tool_get_file_content(const GetFileContentArgs&, const McpServerContext&) {
  return fail("File content lookup failed: not available yet");
}

}  // namespace tavrin::servers
