// The personal and team memory tools work on the per-user sessions database, which
// this build does not have yet; until it does they answer with an internal error so
// that an agent sees a clear reason rather than an empty memory.
#include "servers/mcp_tools.h"

namespace tavrin::servers {

namespace {
Error not_available(std::string_view tool) {
  return Error::format("Tool {} is not available yet: the sessions memory is not built", tool);
}
}  // namespace

Result<ToolAnswer> tool_get_user_context(const GetUserContextArgs&, const McpServerContext&) {
  return fail(not_available("get_user_context"));
}

Result<ToolAnswer> tool_push_to_master_brain(const PushToMasterBrainArgs&,
                                             const McpServerContext&) {
  return fail(not_available("push_to_master_brain"));
}

Result<ToolAnswer> tool_query_master_brain(const QueryMasterBrainArgs&, const McpServerContext&) {
  return fail(not_available("query_master_brain"));
}

}  // namespace tavrin::servers
