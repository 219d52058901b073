#include "servers/jsonrpc.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <map>
#include <set>

namespace tavrin::servers {

namespace {

// Nesting deeper than this is refused: the reply writer recurses over an echoed `id`.
constexpr int kMaxDepth = 128;

// A byte iterator that counts how far the JSON reader has read, so that errors found
// by the SAX handler can name a line and column.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  size_t* consumed_ = nullptr;
};

std::string position_text(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {}, column {}", line, offset - line_start);
}

// Builds the value like the library's DOM parser, and in addition refuses a repeated
// key at the top level, too deep nesting and a top-level array, remembering where
// each top-level value ended.
class StrictRequestReader : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  StrictRequestReader(json& root, const size_t* consumed)
      : Base(root, /*allow_exceptions=*/false), consumed_(consumed) {}

  bool null() { return scalar(Base::null()); }
  bool boolean(bool v) { return scalar(Base::boolean(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(Base::number_integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(Base::number_unsigned(v)); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return scalar(Base::number_float(v, s));
  }
  bool string(json::string_t& v) { return scalar(Base::string(v)); }
  bool binary(json::binary_t& v) { return scalar(Base::binary(v)); }

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    bool ok = Base::end_object();
    return closed(ok);
  }
  bool start_array(std::size_t n) {
    if (depth_ == 0) {
      fail_at("invalid type: sequence, expected struct JsonRpcRequest");
      return false;
    }
    if (!enter()) return false;
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    bool ok = Base::end_array();
    return closed(ok);
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      if (!top_keys_.insert(k).second) {
        fail_at(fmt::format("duplicate key `{}`", k));
        return false;
      }
      pending_key_ = k;
    }
    return Base::key(k);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      std::string what = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
      }
      error_ = what;
    }
    return false;
  }

  const std::string& error() const { return error_; }
  // Where an error of this reader (not the library's, which names its own position) was found.
  std::optional<size_t> error_offset() const { return error_offset_; }
  size_t value_end(const std::string& key) const {
    auto it = value_ends_.find(key);
    return it == value_ends_.end() ? end_ : it->second;
  }
  size_t end() const { return end_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      fail_at("recursion limit exceeded");
      return false;
    }
    return true;
  }
  bool scalar(bool ok) {
    if (depth_ == 1 && pending_key_) {
      value_ends_[*pending_key_] = *consumed_;
      pending_key_.reset();
    }
    if (depth_ == 0) end_ = *consumed_;
    return ok;
  }
  bool closed(bool ok) {
    if (depth_ == 1 && pending_key_) {
      value_ends_[*pending_key_] = *consumed_;
      pending_key_.reset();
    }
    if (depth_ == 0) end_ = *consumed_;
    return ok;
  }
  void fail_at(std::string what) {
    error_ = std::move(what);
    error_offset_ = *consumed_;
  }

  const size_t* consumed_;
  int depth_ = 0;
  std::set<std::string> top_keys_;
  std::optional<std::string> pending_key_;
  std::map<std::string, size_t> value_ends_;
  size_t end_ = 0;
  std::string error_;
  std::optional<size_t> error_offset_;
};

}  // namespace

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", compact_json(v));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

ParsedRequest parse_jsonrpc_request(std::string_view line) {
  ParsedRequest out;
  if (line.substr(0, 3) == "\xEF\xBB\xBF") {
    out.error = "unexpected byte order mark at line 1, column 1";
    return out;
  }
  size_t consumed = 0;
  json root;
  StrictRequestReader reader(root, &consumed);
  CountingIterator first(line.data(), &consumed);
  CountingIterator last(line.data() + line.size(), nullptr);
  bool ok = json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    out.error = reader.error().empty() ? "invalid JSON" : reader.error();
    if (auto offset = reader.error_offset())
      out.error += " at " + position_text(line, *offset);
    return out;
  }
  if (!root.is_object()) {
    out.error = fmt::format("invalid type: {}, expected struct JsonRpcRequest at {}",
                            describe_json_value(root), position_text(line, reader.end()));
    return out;
  }

  JsonRpcRequest req;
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
  if (!text_field("jsonrpc", req.jsonrpc) || !text_field("method", req.method)) return out;
  if (auto it = root.find("id"); it != root.end() && !it->is_null()) req.id = std::move(*it);
  if (auto it = root.find("params"); it != root.end() && !it->is_null())
    req.params = std::move(*it);
  out.request = std::move(req);
  return out;
}

std::string compact_json(const json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

std::string serialize_jsonrpc_reply(const JsonRpcResponse& reply) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["jsonrpc"] = reply.jsonrpc;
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
  r.error = JsonRpcError{code, std::move(message)};
  return r;
}

JsonRpcResponse jsonrpc_result(std::optional<json> id, json result) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

JsonRpcResponse parse_error_reply(std::string_view why) {
  return jsonrpc_error(std::nullopt, kParseError, fmt::format("Parse error: {}", why));
}

}  // namespace tavrin::servers
