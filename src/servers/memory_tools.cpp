// The personal and team memory tools work on the per-user sessions database; their
// bodies live in personal_tools.cpp.
#include "servers/mcp_tools.h"
#include "servers/personal_tools.h"

namespace tavrin::servers {

Result<ToolAnswer> tool_get_user_context(const GetUserContextArgs& args, const McpServerContext&) {
  return get_user_context(args);
}

Result<ToolAnswer> tool_push_to_master_brain(const PushToMasterBrainArgs& args,
                                             const McpServerContext&) {
  return push_to_master_brain(args);
}

Result<ToolAnswer> tool_query_master_brain(const QueryMasterBrainArgs& args,
                                           const McpServerContext&) {
  return query_master_brain(args);
}

}  // namespace tavrin::servers
