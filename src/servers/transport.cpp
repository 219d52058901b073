#include "servers/transport.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace tavrin::servers {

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
