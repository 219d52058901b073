/*
 * Dispatches each JSON-RPC request by its method: notifications get no reply, ping, initialize and
 * tools/list get fixed results, and tools/call goes through call_tool. call_tool reads the call's
 * params as a record, looks the tool up in kTools, reads its arguments against that tool's field
 * table with read_record, runs the tool's lambda and, only on success, appends one audit entry and
 * wraps the text with tool_call_result. The same field tables carry the limits that
 * tool_argument_fields reports. The catalogue from mcp_tool_catalogue is written separately from
 * kTools, so a tool's name and arguments must be kept the same in both by hand.
 */
#include "servers/mcp.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>

#include "common/console.h"
#include "servers/audit.h"
#include "servers/mcp_tools.h"
#include "store/echo.h"
#include "store/shown.h"

namespace tavrin::servers {

namespace {

// ---- record reading ----

std::string expected_record(std::string_view record) { return fmt::format("struct {}", record); }

// Checks one present value against its field's type; read_record has already skipped absent and
// null optional values, so a null reaching here is a required field and fails as a wrong type.
Result<json> read_field(const json& v, const RecordField& field) {
  switch (field.type) {
    case FieldType::Any:
      return v;
    case FieldType::Text:
      if (!v.is_string())
        return fail("invalid type: {}, expected a string", describe_json_value(v));
      // The limit counts UTF-8 bytes, not characters: a 200-character tab_id of two-byte letters
      // is 400 bytes and fails against kMaxNameBytes, 256.
      if (size_t bytes = v.get_ref<const std::string&>().size(); bytes > field.max_bytes)
        return fail("`{}` is too long: {} bytes (limit {})", field.name, bytes, field.max_bytes);
      return v;
    case FieldType::U32:
      // Unsigned values above 4294967295 are refused here. A float such as 5.0 is neither unsigned
      // nor integer, so it falls through to the "invalid type" message.
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
          return fail("invalid value: {}, expected u32", describe_json_value(v));
        return v;
      }
      if (v.is_number_integer())  // negative
        return fail("invalid value: {}, expected u32", describe_json_value(v));
      return fail("invalid type: {}, expected u32", describe_json_value(v));
  }
  // Reached only for a type value outside the three enumerators; it keeps every path returning.
  return v;
}

// ---- the catalogue ----

json property(std::string_view type, std::string_view description) {
  return json{{"description", description}, {"type", type}};
}

// "required" is added only when non-empty, so get_project_context's schema has no such key at all.
json descriptor(std::string_view name, std::string_view description, json properties,
                std::vector<std::string> required) {
  json schema{{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) schema["required"] = std::move(required);
  return json{{"description", description}, {"inputSchema", std::move(schema)}, {"name", name}};
}

// ---- tools ----

using ToolRunner = Result<ToolAnswer> (*)(const RecordValues&, const McpServerContext&);

// One callable tool: the field order fixes the positions in RecordValues that its lambda reads,
// and an empty record means call_tool reads no arguments.
struct ToolDef {
  std::string_view name;
  std::string_view record;  // empty: the tool takes no arguments
  std::span<const RecordField> fields;
  ToolRunner run;
};

// Only for required fields: after read_record succeeds, a required slot always holds a string, so
// dereferencing v[i] is sound.
std::string text_at(const RecordValues& v, size_t i) { return v[i]->get<std::string>(); }
std::optional<std::string> optional_text_at(const RecordValues& v, size_t i) {
  if (!v[i]) return std::nullopt;
  return v[i]->get<std::string>();
}

// Every text argument of every tool carries its limit here, in one table.
using store::kMaxQueryBytes;
// The required flags and positions in these tables must match the text_at and optional_text_at
// indices used by the lambdas in kTools.
constexpr RecordField kQueryFields[] = {{"query", FieldType::Text, true, kMaxQueryBytes}};
constexpr RecordField kSymbolFields[] = {{"symbol", FieldType::Text, true, kMaxQueryBytes}};
constexpr RecordField kNameFields[] = {{"name", FieldType::Text, true, kMaxQueryBytes}};
constexpr RecordField kPathFields[] = {{"path", FieldType::Text, true, kMaxPathBytes}};
constexpr RecordField kUserContextFields[] = {{"tab_id", FieldType::Text, true, kMaxNameBytes},
                                              {"topic", FieldType::Text, false, kMaxNameBytes},
                                              {"llm", FieldType::Text, false, kMaxNameBytes}};
constexpr RecordField kPushFields[] = {{"title", FieldType::Text, true, kMaxQueryBytes},
                                       {"content", FieldType::Text, true, kMaxContentBytes},
                                       {"author", FieldType::Text, false, kMaxNameBytes},
                                       {"local_episode_id", FieldType::Text, false, kMaxNameBytes}};
// max_bytes 0 does not matter here, because read_field reads the limit only for Text fields.
constexpr RecordField kQueryMasterFields[] = {{"query", FieldType::Text, true, kMaxQueryBytes},
                                              {"limit", FieldType::U32, false, 0}};
// A tool's name is only looked up, and an unknown one is quoted as an excerpt.
constexpr RecordField kToolCallParamsFields[] = {
    {"name", FieldType::Text, true, std::numeric_limits<size_t>::max()},
    {"arguments", FieldType::Any, false, 0}};

// The declared size 8 must equal the number of entries. find_tool scans them in order, so with
// duplicate names the first one wins.
const std::array<ToolDef, 8> kTools = {{
    {"get_project_context", "", {},
     [](const RecordValues&, const McpServerContext& c) { return tool_get_project_context(c); }},
    {"search_symbols", "SearchSymbolsArgs", kQueryFields,
     [](const RecordValues& v, const McpServerContext& c) {
       return tool_search_symbols({text_at(v, 0)}, c);
     }},
    {"get_impact_graph", "GetImpactGraphArgs", kSymbolFields,
     [](const RecordValues& v, const McpServerContext& c) {
       return tool_get_impact_graph({text_at(v, 0)}, c);
     }},
    {"get_symbol_info", "GetSymbolInfoArgs", kNameFields,
     [](const RecordValues& v, const McpServerContext& c) {
       return tool_get_symbol_info({text_at(v, 0)}, c);
     }},
    {"get_file_content", "GetFileContentArgs", kPathFields,
     [](const RecordValues& v, const McpServerContext& c) {
       return tool_get_file_content({text_at(v, 0)}, c);
     }},
    {"get_user_context", "GetUserContextArgs", kUserContextFields,
     [](const RecordValues& v, const McpServerContext& c) {
       return tool_get_user_context({text_at(v, 0), optional_text_at(v, 1), optional_text_at(v, 2)},
                                    c);
     }},
    {"push_to_master_brain", "PushToMasterBrainArgs", kPushFields,
     [](const RecordValues& v, const McpServerContext& c) {
       return tool_push_to_master_brain(
           {text_at(v, 0), text_at(v, 1), optional_text_at(v, 2), optional_text_at(v, 3)}, c);
     }},
    {"query_master_brain", "QueryMasterBrainArgs", kQueryMasterFields,
     [](const RecordValues& v, const McpServerContext& c) {
       std::optional<uint32_t> limit;
       // The U32 check has already kept the value within 0..4294967295, so this conversion cannot
       // truncate. An absent limit stays nullopt, and the body then uses 5.
       if (v[1]) limit = v[1]->get<uint32_t>();
       return tool_query_master_brain({text_at(v, 0), limit}, c);
     }},
}};

// A linear scan over the eight entries; returns nullptr for an unknown name.
const ToolDef* find_tool(std::string_view name) {
  for (const auto& t : kTools)
    if (t.name == name) return &t;
  return nullptr;
}

// Whole milliseconds, rounded down.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  // Integer division truncates: 2,999,999 ns elapsed gives 2 ms.
  return static_cast<uint64_t>(ns.count()) / 1'000'000;
}

// Checks run in this order: params present, params record, tool known, arguments, tool run. The
// first failure becomes the error reply, and an error reply never reaches the audit append.
JsonRpcResponse call_tool(const JsonRpcRequest& req, const McpServerContext& ctx) {
  const auto& id = req.id;
  // A request with no params at all is refused before reading. Params without "name" fail inside
  // read_record with "missing field `name`".
  if (!req.params) return jsonrpc_error(id, kInvalidParams, "Invalid params");
  auto params = read_record(*req.params, "ToolCallParams", kToolCallParamsFields);
  if (!params)
    return jsonrpc_error(id, kInvalidParams, "Invalid params: " + params.error().message());
  // "name" is required, so slot 0 is present and holds a string.
  std::string name = (*params)[0]->get<std::string>();
  const std::optional<json>& arguments = (*params)[1];

  // The clock starts before the lookup and the argument reading, so the audited duration includes
  // them as well as the tool run.
  auto start = std::chrono::steady_clock::now();
  std::string project = ctx.root.string();
  const ToolDef* tool = find_tool(name);
  // The name has no length limit in kToolCallParamsFields, so the reply quotes only an excerpt of
  // it.
  if (!tool)
    return jsonrpc_error(id, kMethodNotFound, "Tool not found: " + store::shown_excerpt(name));

  RecordValues values;
  // A tool without a record ignores any arguments sent, even malformed ones.
  if (!tool->record.empty()) {
    // Because a null optional field reads as absent, "arguments": null also gets this reply.
    if (!arguments) return jsonrpc_error(id, kInvalidParams, "Missing arguments");
    auto read = read_record(*arguments, tool->record, tool->fields);
    if (!read)
      return jsonrpc_error(id, kInvalidParams, "Invalid arguments: " + read.error().message());
    values = std::move(*read);
  }

  auto answer = tool->run(values, ctx);
  if (!answer) {
    // Only a refusal built by invalid_tool_argument, a chain of exactly two with that cause, maps
    // to -32602; every other body failure is -32603.
    int32_t code = is_invalid_tool_argument(answer.error()) ? kInvalidParams : kInternalError;
    return jsonrpc_error(id, code, answer.error().message());
  }
  // The duration is taken before the audit write, so writing the log is not counted.
  uint64_t duration_ms = elapsed_ms(start);
  append_audit_entry(name, answer->audit_params, answer->response_bytes, duration_ms, project);
  return jsonrpc_result(id, tool_call_result(answer->text));
}

}  // namespace

// Slots stay nullopt unless filled. The first field that fails ends the read, so fields after it
// are not examined.
Result<RecordValues> read_record(const json& value, std::string_view record,
                                 std::span<const RecordField> fields) {
  RecordValues out(fields.size());
  if (value.is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const RecordField& f = fields[i];
      auto it = value.find(std::string(f.name));
      // A missing key or a null for an optional field leaves the slot absent. A null for a
      // required field goes on to read_field and fails there as a wrong type, not as missing.
      if (it == value.end() || (it->is_null() && !f.required)) {
        if (f.required) return fail("missing field `{}`", f.name);
        continue;
      }
      out[i] = TRY(read_field(*it, f));
    }
    return out;
  }
  if (value.is_array()) {
    // Positional form needs every slot present: for GetUserContextArgs, ["t"] fails with "invalid
    // length 1, expected struct GetUserContextArgs with 3 elements".
    if (value.size() != fields.size())
      return fail("invalid length {}, expected {} with {} element{}", value.size(),
                  expected_record(record), fields.size(), fields.size() == 1 ? "" : "s");
    for (size_t i = 0; i < fields.size(); ++i) {
      const json& v = value[i];
      // In positional form, a null marks an optional field absent, just as a null value does in
      // object form.
      if (v.is_null() && !fields[i].required) continue;
      out[i] = TRY(read_field(v, fields[i]));
    }
    return out;
  }
  // Strings, numbers and booleans fail here, naming the record as "struct <Name>".
  return fail("invalid type: {}, expected {}", describe_json_value(value), expected_record(record));
}

// Returns the same span the reader enforces, so the reported limits cannot drift from the checked
// ones.
std::span<const RecordField> tool_argument_fields(std::string_view tool) {
  const ToolDef* def = find_tool(tool);
  return def ? def->fields : std::span<const RecordField>();
}

json mcp_initialize_result() {
  return json{{"capabilities", {{"tools", json::object()}}},
              {"protocolVersion", "2024-11-05"},
              {"serverInfo", {{"name", "tavrin-mcp"}, {"version", "1.0.0"}}}};
}

// The push order here is the catalogue order. Each name must match a kTools entry for the listed
// tool to be callable.
json mcp_tool_catalogue() {
  json tools = json::array();
  tools.push_back(descriptor(
      "get_project_context",
      "Get highly dense, deduplicated markdown prompt context of the active project.",
      json::object(), {}));
  tools.push_back(descriptor(
      "search_symbols", "Search across workspace databases for symbols/files matching a query.",
      {{"query", property("string", "The search term or query pattern")}}, {"query"}));
  tools.push_back(descriptor(
      "get_impact_graph", "Trace cascading downstream mutation impact for a structural symbol.",
      {{"symbol", property("string", "Name of the symbol/method/struct to trace")}}, {"symbol"}));
  tools.push_back(descriptor(
      "get_symbol_info",
      "Retrieve detailed definition snippet, language, and semantic intent for a specific "
      "structural symbol (struct, function, class).",
      {{"name", property("string", "Name of the symbol to retrieve")}}, {"name"}));
  tools.push_back(descriptor(
      "get_file_content",
      "Retrieve the sanitized source content of a specific file by path or partial path. "
      "Returns up to 16 KB. Use this to inspect a file before editing.",
      {{"path", property("string",
                         "File path or partial path to look up (e.g. 'src/mcp.rs' or 'mcp')")}},
      {"path"}));
  tools.push_back(descriptor(
      "get_user_context",
      "Retrieve the token-efficient global personal AI memory block (user profile, active "
      "goals, recent episodes, and other tabs' active contexts) for cross-tab coherence and "
      "session personalization.",
      {{"tab_id",
        property("string", "Opaque identifier for the active editor tab or session window")},
       {"topic",
        property("string", "Optional updated short summary/topic of the conversation in this tab")},
       {"llm", property("string",
                        "Optional name of the LLM provider/client for this session (e.g. gemini, "
                        "claude)")}},
      {"tab_id"}));
  tools.push_back(descriptor(
      "push_to_master_brain",
      "Contribute a sanitized architectural decision, rationale, or milestone from this "
      "developer's local Child Brain to the Corporate Master Brain vault. Credentials and "
      "secrets are automatically stripped before indexing. Use this after completing a key "
      "decision so future team members can discover the reasoning.",
      {{"title", property("string",
                          "Short title of the decision or milestone (e.g. 'Switched HTTP "
                          "framework from Express to Fastify')")},
       {"content", property("string",
                            "Full rationale, context, and consequences of the decision. May "
                            "include code snippets.")},
       {"author", property("string", "Optional author identifier (username or email)")},
       {"local_episode_id",
        property("string",
                 "Optional local session episode ID to link this milestone to a recorded "
                 "session")}},
      {"title", "content"}));
  tools.push_back(descriptor(
      "query_master_brain",
      "Search the Corporate Master Brain episodic memory vault for past architectural "
      "decisions, rationale, or technical milestones. Use this when a developer asks 'why did "
      "we do X?' or 'what was decided about Y?'. Returns matching memories contributed by any "
      "team member.",
      {{"query", property("string",
                          "Search term or question (e.g. 'why did we choose Fastify as the HTTP "
                          "framework?', 'database choice', 'authentication approach')")},
       {"limit", property("number", "Maximum number of results to return (default: 5)")}},
      {"query"}));
  return tools;
}

json tool_call_result(std::string_view text) {
  // Each tool shows its names and prose through store/shown.h, and its answer is masked
  // item by item as it is built (ToolAnswer); this keeps a tool that forgot to show one
  // from handing the agent a control character. Masking the answer again here, as one
  // text, would join a secret's start in one item with its end in another.
  std::string shown = console::printable(text, /*keep_lines=*/true);
  return json{{"content", json::array({json{{"text", std::move(shown)}, {"type", "text"}}})}};
}

// Checks run from the most specific method name to the catch-all error.
std::optional<JsonRpcResponse> handle_mcp_request(const JsonRpcRequest& req,
                                                  const McpServerContext& ctx) {
  const std::string& method = req.method;
  // Returns nothing even when this method carries an id.
  if (method == "notifications/initialized") return std::nullopt;
  // A notification (no id) is never answered, not even when it is unknown.
  if (!req.id && method.starts_with("notifications/")) return std::nullopt;
  // The protocol's liveness check: an empty result, no audit entry. Without an id it
  // is a notification and gets no reply.
  if (method == "ping") {
    if (!req.id) return std::nullopt;
    return jsonrpc_result(req.id, json::object());
  }
  if (method == "initialize") return jsonrpc_result(req.id, mcp_initialize_result());
  if (method == "tools/list") return jsonrpc_result(req.id, json{{"tools", mcp_tool_catalogue()}});
  if (method == "tools/call") return call_tool(req, ctx);
  // The method name is not length-bounded, so only an excerpt of it is quoted.
  return jsonrpc_error(req.id, kMethodNotFound,
                       "Method not found: " + store::shown_excerpt(method));
}

}  // namespace tavrin::servers
