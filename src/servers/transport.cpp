#include "servers/transport.h"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "common/utf8.h"
#include "context/project_context.h"
#include "servers/access_stamp.h"
#include "servers/mcp.h"
#include "store/dependency.h"
#include "store/local_index.h"

namespace tavrin::servers {

RequestHandler mcp_handler_for(std::filesystem::path root) {
  auto index = std::make_shared<store::SharedLocalIndex>(root, kMaxConcurrentRequests);
  auto access = std::make_shared<AccessStamper>(root);
  auto context = std::make_shared<const McpServerContext>(
      McpServerContext{std::move(root), std::move(index), std::move(access),
                       std::make_shared<store::SharedDependencyDb>(),
                       std::make_shared<context::UnitCountMemo>(),
                       std::make_shared<context::ProjectFileMemos>()});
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

namespace {

// The characters of an HTTP token (a method or a header name).
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool looks_like_http(std::string_view line) {
  size_t token = 0;
  while (token < line.size() && is_token_char(line[token])) ++token;
  if (token == 0 || token == line.size()) return false;
  // A header line: a field name directly followed by ":".
  if (line[token] == ':') return true;
  if (line[token] != ' ') return false;
  // A request line: an upper-case method, one space, then an origin path, "*", an
  // absolute address, or anything that ends in the protocol version.
  for (size_t i = 0; i < token; ++i)
    if (line[i] < 'A' || line[i] > 'Z') return false;
  std::string_view target = line.substr(token + 1);
  if (target.starts_with('/') || target.starts_with("* ") || target.starts_with("http://") ||
      target.starts_with("https://"))
    return true;
  size_t version = line.rfind(" HTTP/");
  return version != std::string_view::npos && version > token;
}

}  // namespace tavrin::servers
