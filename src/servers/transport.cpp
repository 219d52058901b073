#include "servers/transport.h"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "common/utf8.h"
#include "servers/access_stamp.h"
#include "servers/mcp.h"
#include "store/local_index.h"

namespace tavrin::servers {

RequestHandler mcp_handler_for(std::filesystem::path root) {
  auto index = std::make_shared<store::SharedLocalIndex>(root, kMaxConcurrentRequests);
  auto access = std::make_shared<AccessStamper>(root);
  auto context = std::make_shared<const McpServerContext>(
      McpServerContext{std::move(root), std::move(index), std::move(access)});
  return [context](const JsonRpcRequest& request) -> std::optional<JsonRpcResponse> {
    try {
      return handle_mcp_request(request, *context);
    } catch (const std::exception& e) {
      // The handler turns every failure into a reply; this is the last line of that.
      return jsonrpc_error(request.id, kInternalError, std::string("Internal error: ") + e.what());
    }
  };
}

LineOutcome answer_line(const LineReader::Item& item, const RequestHandler& handler) {
  LineOutcome out;
  if (item.kind == LineReader::Kind::TooLong) {
    out.too_long = true;
    out.parse_error = true;
    out.reply = serialize_jsonrpc_reply(parse_error_reply(
                    fmt::format("line longer than the limit of {} bytes", kMaxLineBytes))) +
                "\n";
    return out;
  }
  if (!is_valid_utf8(item.text)) {
    out.invalid_utf8 = true;
    return out;
  }
  ParsedRequest parsed = parse_jsonrpc_request(item.text);
  if (!parsed.request) {
    out.parse_error = true;
    out.reply = serialize_jsonrpc_reply(parse_error_reply(parsed.error)) + "\n";
    return out;
  }
  if (auto reply = handler(*parsed.request)) out.reply = serialize_jsonrpc_reply(*reply) + "\n";
  return out;
}

}  // namespace tavrin::servers
