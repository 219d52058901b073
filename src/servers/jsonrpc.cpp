/*
 * Reads one request line into a JsonRpcRequest and writes replies as one-line JSON. A SAX reader
 * builds the value while refusing a top-level array or repeated top-level key, and records where
 * each top-level member and the whole value ended. parse_jsonrpc_request uses those offsets,
 * turned into line and column, in every error it reports, then copies out the fields. Replies go
 * through ordered_json so their keys come out in a fixed order, and error messages pass through
 * store's one-line form before they are stored.
 */
#include "servers/jsonrpc.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/json_sax.h"
#include "common/utf8.h"
#include "store/echo.h"

namespace tavrin::servers {

namespace {

// Each error position comes from here: a byte offset into the line, turned into line and column by
// json_sax::line_column.
std::string position_text(std::string_view text, size_t offset) {
  json_sax::LineColumn at = json_sax::line_column(text, offset);
  return fmt::format("line {}, column {}", at.line, at.column);
}

// Builds the value like the library's DOM parser, and in addition refuses a repeated
// key at the top level and a top-level array, remembering where each top-level value
// ended. The nesting limit matters here: the reply writer recurses over an echoed `id`.
class StrictRequestReader : public nlohmann::detail::json_sax_dom_parser<json>,
                            public json_sax::StrictHandler {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  // With exceptions off, a failed callback makes the parse return false; the message and offset
  // are then read from StrictHandler.
  explicit StrictRequestReader(json& root)
      : Base(root, /*allow_exceptions=*/false), StrictHandler(store::shown_excerpt) {}

  // Each scalar goes to the DOM builder first; value_done then records where it ended.
  bool null() { return value_done(Base::null()); }
  bool boolean(bool v) { return value_done(Base::boolean(v)); }
  bool number_integer(json::number_integer_t v) { return value_done(Base::number_integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value_done(Base::number_unsigned(v)); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return value_done(Base::number_float(v, s));
  }
  bool string(json::string_t& v) { return value_done(Base::string(v)); }
  bool binary(json::binary_t& v) { return value_done(Base::binary(v)); }

  // enter() may refuse the next level, which stops the parse before the base opens the object.
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    return Base::start_object(n);
  }
  bool end_object() {
    // leave() comes before value_done, so closing a member's object is seen at depth 1 and its end
    // is recorded; closing the outer object is seen at depth 0.
    leave();
    return value_done(Base::end_object());
  }
  bool start_array(std::size_t n) {
    // A whole line that is an array (even a well-formed one) is refused at its first bracket, not
    // after it is built.
    if (depth() == 0) return fail_at("invalid type: sequence, expected struct JsonRpcRequest");
    if (!enter()) return false;
    return Base::start_array(n);
  }
  bool end_array() {
    leave();
    return value_done(Base::end_array());
  }
  // Only top-level keys are checked: {"id":1,"id":2} fails at the second "id", while repeats
  // inside `params` reach the base, where the last value stays.
  bool key(json::string_t& k) {
    if (depth() == 1) {
      if (!top_keys_.insert(k).second)
        return fail_at(fmt::format("duplicate key `{}`", store::shown_excerpt(k)));
      pending_key_ = k;
    }
    return Base::key(k);
  }
  using json_sax::StrictHandler::parse_error;

  // A key never seen, such as a missing field, falls back to the end of the whole value.
  size_t value_end(const std::string& key) const {
    auto it = value_ends_.find(key);
    return it == value_ends_.end() ? end_ : it->second;
  }
  size_t end() const { return end_; }

 private:
  // After a scalar or a closed array or object: notes where a top-level member or the
  // whole value ended.
  bool value_done(bool ok) {
    if (depth() == 1 && pending_key_) {
      value_ends_[*pending_key_] = offset();
      pending_key_.reset();
    }
    // Depth 0 here means the outermost value just ended: a closed object or array, or a lone
    // top-level scalar.
    if (depth() == 0) end_ = offset();
    return ok;
  }

  std::set<std::string> top_keys_;
  std::optional<std::string> pending_key_;
  std::map<std::string, size_t> value_ends_;
  size_t end_ = 0;
};

}  // namespace

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    // dump keeps the library's own text for the float rather than a fmt rendering.
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return "string " + store::shown_quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // Reached for binary and discarded values.
    default: return "value";
  }
}

ParsedRequest parse_jsonrpc_request(std::string_view line) {
  ParsedRequest out;
  // A byte order mark is refused before parsing, always at the first position.
  if (json_sax::starts_with_bom(line)) {
    out.error = "unexpected byte order mark at line 1, column 1";
    return out;
  }
  // The JSON reader takes a NUL byte for the end of its input and would accept a
  // valid request followed by anything; a raw NUL is never valid JSON text.
  if (size_t nul = line.find('\0'); nul != std::string_view::npos) {
    out.error = "invalid character NUL at " + position_text(line, nul + 1);
    return out;
  }
  json root;
  StrictRequestReader reader(root);
  // Trailing::Refuse makes anything but white space after the value a failure. If the handler gave
  // no message, "invalid JSON" stands in, with a position added only when an offset is known.
  if (!json_sax::parse(line, reader, json_sax::Trailing::Refuse)) {
    out.error = reader.error().empty() ? "invalid JSON" : reader.error();
    if (auto offset = reader.error_offset())
      out.error += " at " + position_text(line, *offset);
    return out;
  }
  // A lone scalar line, e.g. `5`, reads as "invalid type: integer `5`, expected struct
  // JsonRpcRequest" at the value's end.
  if (!root.is_object()) {
    out.error = fmt::format("invalid type: {}, expected struct JsonRpcRequest at {}",
                            describe_json_value(root), position_text(line, reader.end()));
    return out;
  }

  JsonRpcRequest req;
  // A missing field is placed at the end of the whole value; a field of the wrong type is placed
  // at the end of its own value.
  auto text_field = [&](const char* name, std::string& dest) -> bool {
    auto it = root.find(name);
    if (it == root.end()) {
      out.error = fmt::format("missing field `{}` at {}", name, position_text(line, reader.end()));
      return false;
    }
    if (!it->is_string()) {
      out.error = fmt::format("invalid type: {}, expected a string at {}",
                              describe_json_value(*it),
                              position_text(line, reader.value_end(name)));
      return false;
    }
    dest = it->get<std::string>();
    return true;
  };
  // Short-circuit: `jsonrpc` is checked first, so a line wrong in both fields reports only it, and
  // `out` goes back with no request.
  if (!text_field("jsonrpc", req.jsonrpc) || !text_field("method", req.method)) return out;
  // A null `id` or `params` counts as absent; moving out of root is fine, as root is not read
  // again.
  if (auto it = root.find("id"); it != root.end() && !it->is_null()) req.id = std::move(*it);
  if (auto it = root.find("params"); it != root.end() && !it->is_null())
    req.params = std::move(*it);
  out.request = std::move(req);
  return out;
}

std::string compact_json(const json& value) {
  // Indent -1 gives one compact line; invalid UTF-8 becomes U+FFFD rather than throwing.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  // Printable ASCII other than the quote and the backslash is written as it is; any
  // other text goes through the writer (escapes, UTF-8 checked and replaced).
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    // For example, abc is written as "abc" directly, while a\nb goes through the writer and comes
    // out escaped.
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
  if (!plain) {
    out += compact_json(json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::string serialize_jsonrpc_reply(const JsonRpcResponse& reply) {
  // ordered_json keeps insertion order: jsonrpc, id, result, error.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["jsonrpc"] = reply.jsonrpc;
  // An absent id is written as null, as the wire format requires.
  out["id"] = reply.id ? nlohmann::ordered_json(*reply.id) : nlohmann::ordered_json(nullptr);
  if (reply.result) out["result"] = nlohmann::ordered_json(*reply.result);
  if (reply.error) {
    nlohmann::ordered_json err = nlohmann::ordered_json::object();
    err["code"] = reply.error->code;
    err["message"] = reply.error->message;
    out["error"] = std::move(err);
  }
  return out.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

JsonRpcResponse jsonrpc_error(std::optional<json> id, int32_t code, std::string message) {
  JsonRpcResponse r;
  r.id = std::move(id);
  // Every error message, whoever builds it, is made one masked line here.
  r.error = JsonRpcError{code, store::shown_line(message)};
  return r;
}

JsonRpcResponse jsonrpc_result(std::optional<json> id, json result) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

JsonRpcResponse parse_error_reply(std::string_view why) {
  // No id, since the line never read as a request.
  return jsonrpc_error(std::nullopt, kParseError, fmt::format("Parse error: {}", why));
}

}  // namespace tavrin::servers
