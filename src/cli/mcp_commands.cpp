#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_start_mcp(const StartMcp&) { return fail(not_built("start-mcp")); }

Result<void> run_start_server(const StartServer&) { return fail(not_built("start-server")); }

}  // namespace tavrin::cli
