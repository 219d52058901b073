// The MCP request handler: method dispatch, the tool catalogue and the tool-call frame.
//
// Both transports hand every parsed request to handle_mcp_request together with the
// project root they resolved at start. Apart from the open local index of that root
// (McpServerContext), the handler keeps no state between requests, and it never fails
// towards its caller: every failure becomes a JSON-RPC error reply. A
// successful tools/call appends exactly one audit entry; an error reply appends none.
// Whatever a tool body returns, its answer reaches the agent masked item by item
// (servers/mcp_tools.h, ToolAnswer), then printable with its line feeds and tabs
// (tool_call_result), and an error message masked on one line (jsonrpc_error).
//
// Run-time JSON values (the initialize result, the catalogue, tool results, audit
// params) are `json` objects, whose keys are kept and written in lexicographic order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "servers/jsonrpc.h"
#include "store/query_bounds.h"

namespace tavrin::store {
class SharedLocalIndex;
class SharedDependencyDb;
}

namespace tavrin::context {
class UnitCountMemo;
struct ProjectFileMemos;
}

namespace tavrin::servers {

class AccessStamper;

struct McpServerContext {
  std::filesystem::path root;  // the folder that holds the project's `.tavrin`
  // What a server process keeps across its requests (mcp_handler_for sets them all).
  // A context without them makes the tools open the index afresh for the call and
  // stamp the manifest while they load it; the answers are the same.
  std::shared_ptr<store::SharedLocalIndex> local_index = nullptr;
  std::shared_ptr<AccessStamper> access = nullptr;
  // The global index, kept open likewise (opened afresh for a call when absent).
  std::shared_ptr<store::SharedDependencyDb> dependency_db = nullptr;
  // The index's unit count while nobody writes it (counted at every call when absent).
  std::shared_ptr<context::UnitCountMemo> unit_counts = nullptr;
  // The project's manifest, Tavrin.toml and git branch while their files stand as
  // they were (read at every call when absent).
  std::shared_ptr<context::ProjectFileMemos> project_files = nullptr;
};

// Handles one request; none means nothing is written for it (notifications).
std::optional<JsonRpcResponse> handle_mcp_request(const JsonRpcRequest& request,
                                                  const McpServerContext& context);

// {"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{...}}
json mcp_initialize_result();
// The eight tool descriptors in catalogue order, built afresh on every call.
json mcp_tool_catalogue();
// {"content":[{"text":<text>,"type":"text"}]}, the text printable with its line feeds
// and tabs kept (common/console.h): no answer of any tool holds another control
// character.
json tool_call_result(std::string_view text);

// The longest text each kind of tool argument may hold, in bytes: far beyond what an
// agent sends, so that no caller makes a server store, log or echo megabytes.
// Queries, symbols and titles share the search bound (store::kMaxQueryBytes), so any
// stored title can be searched for as it is.
inline constexpr size_t kMaxNameBytes = 256;            // ids, names, topics
inline constexpr size_t kMaxPathBytes = 4096;           // a file path (PATH_MAX)
inline constexpr size_t kMaxContentBytes = 64 * 1024;  // contributed content

// Reading a record (the params of tools/call, a tool's arguments) from a JSON value:
// an object by key (unknown keys skipped), an array by position (exactly one element
// per field). A text longer than its field's limit is refused, naming the field and
// the limit. A failure's description names the record as "struct <Name>".
enum class FieldType { Text, U32, Any };
struct RecordField {
  std::string_view name;
  FieldType type;
  bool required;
  size_t max_bytes;  // Text: the longest value accepted; unused for the other types
};
// The values in field order; an optional field that is missing or null is absent.
using RecordValues = std::vector<std::optional<json>>;
// Fails with the reader's description (no prefix).
Result<RecordValues> read_record(const json& value, std::string_view record,
                                 std::span<const RecordField> fields);

// The argument fields of a tool in record order, with their limits; empty for a tool
// that takes no arguments and for an unknown name.
std::span<const RecordField> tool_argument_fields(std::string_view tool);

}  // namespace tavrin::servers
