/*
 * Starts the MCP server over standard input and output, or over TCP on the given port.
 */
#include "cli/handlers.h"
#include "servers/server.h"

namespace tavrin::cli {

Result<void> run_start_mcp(const StartMcp&) { return servers::run_mcp_stdio_server(); }

Result<void> run_start_server(const StartServer& args) {
  return servers::run_mcp_tcp_server(args.port);
}

}  // namespace tavrin::cli
