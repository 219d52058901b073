// The stdio transport of `start-mcp`: strictly one request at a time, each reply
// written whole to the descriptor before the next line is read, so an agent sees
// every reply at once and standard output carries nothing else.
#include <unistd.h>

#include <cerrno>

#include "common/console.h"
#include "common/utf8.h"
#include "servers/line_reader.h"
#include "servers/server.h"
#include "servers/transport.h"
#include "store/utils.h"

namespace tavrin::servers {

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno).context("Failed to write standard output"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> serve_mcp_stream(int in_fd, int out_fd, const RequestHandler& handler) {
  LineReader reader;
  char buf[kReadBufferBytes];
  bool at_end = false;
  for (;;) {
    std::optional<LineReader::Item> item = reader.next();
    if (!item && at_end) {
      item = reader.finish();
      if (!item) return {};
    }
    if (!item) {
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno).context("Failed to read standard input"));
      }
      if (n == 0) at_end = true;
      else reader.feed(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    LineOutcome outcome = answer_line(*item, handler);
    if (outcome.invalid_utf8)
      return fail(Error(std::string(kInvalidUtf8Message)).context("Failed to read standard input"));
    if (outcome.reply) TRY_VOID(write_all(out_fd, *outcome.reply));
  }
}

Result<void> run_mcp_stdio_server() {
  auto root = TRY(store::require_project_root());
  console::eprint("  [MCP] Starting Model Context Protocol (MCP) server over stdio...\n");
  console::eprint(
      "  [MCP] Exposing tools: get_project_context, search_symbols, get_impact_graph, "
      "get_symbol_info, get_file_content, get_user_context, push_to_master_brain, "
      "query_master_brain\n");
  return serve_mcp_stream(STDIN_FILENO, STDOUT_FILENO, mcp_handler_for(std::move(root)));
}

}  // namespace tavrin::servers
