// JSON-RPC 2.0 messages of the MCP server and their text form.
//
// Wire format: one message per line in each direction.
//
//   request  {"jsonrpc":<text>,"id":<any, optional>,"method":<text>,"params":<any, optional>}
//   reply    {"jsonrpc":"2.0","id":<any or null>,"result":<any>}
//            {"jsonrpc":"2.0","id":<any or null>,"error":{"code":<int>,"message":<text>}}
//
// A request is read strictly: it must be one JSON object with nothing but white space
// around it, no key may occur twice at its top level, `jsonrpc` and `method` must be
// texts; other keys are skipped. An `id` or `params` of null counts as absent. Inside
// `params` a repeated key keeps its last value. A reply is compact JSON with its keys in
// the order above and non-ASCII characters written as UTF-8, so it is always one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::servers {

using json = nlohmann::json;

struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<json> id;
  std::string method;
  std::optional<json> params;
};

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
};

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<json> id;
  std::optional<json> result;
  std::optional<JsonRpcError> error;
};

inline constexpr int32_t kParseError = -32700;
inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kInvalidParams = -32602;
inline constexpr int32_t kInternalError = -32603;

// The outcome of reading one line: the request, or a description of what is wrong
// with it that names the line and column where the reader stopped.
struct ParsedRequest {
  std::optional<JsonRpcRequest> request;
  std::string error;
};
ParsedRequest parse_jsonrpc_request(std::string_view line);

// The compact one-line text of a reply, without a line feed. Never fails: text that is
// not valid UTF-8 (it cannot come from a parsed request) is written with U+FFFD.
std::string serialize_jsonrpc_reply(const JsonRpcResponse& reply);

// An error reply with the given id (null when absent). The message may quote the peer's
// input or stored text; it is sent masked and on one line (store/echo.h), so no
// error, whoever builds it, hands a reader a control character or a line of its own.
JsonRpcResponse jsonrpc_error(std::optional<json> id, int32_t code, std::string message);
// A success reply with the given id.
JsonRpcResponse jsonrpc_result(std::optional<json> id, json result);

// The reply to a line that did not read as a request: -32700 "Parse error: <why>", id null.
JsonRpcResponse parse_error_reply(std::string_view why);

// Compact JSON text of a run-time value (keys sorted), UTF-8 unescaped.
std::string compact_json(const json& value);
// Appends `text` as compact_json writes a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

// How a value is named in reader errors: "null", "integer `5`", "string \"x\"", "map"...
// A text is quoted as store/echo.h shows it: masked and printable, then cut to its start.
std::string describe_json_value(const json& value);

}  // namespace tavrin::servers
