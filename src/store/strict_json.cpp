/*
 * Parses JSON strictly into a tree of Nodes, where each node records the offset at which it ended.
 * The parse is done through a SAX handler that keeps a stack of open containers. Document keeps
 * the text, so that any offset can be turned into a line and column in error messages.
 * RecordReader maps either an object's members by name or an array's items by position onto a
 * shape's fields and checks for duplicates, wrong lengths and missing fields. The read_* helpers
 * check a node's kind and range and phrase failures in one common way.
 */
#include "store/strict_json.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_sax.h"
#include "store/echo.h"

namespace tavrin::store::strict_json {

namespace {

// nlohmann's parse errors read "parse error at line 1, column 5: syntax error while
// parsing ..."; keep the part after the position and put the position at the end,
// like every other message here.
std::string reword_parse_error(const std::string& what) {
  // Text that does not start with the prefix, or has no ": ", is returned as it is.
  std::string msg = what;
  std::string_view prefix = "parse error at ";
  if (msg.rfind(prefix, 0) == 0) {
    auto colon = msg.find(": ");
    if (colon != std::string::npos) {
      std::string where = msg.substr(prefix.size(), colon - prefix.size());  // "line 1, column 5"
      if (auto comma = where.find(", "); comma != std::string::npos) where.erase(comma, 1);
      msg = msg.substr(colon + 2) + " at " + where;
    }
  }
  return msg;
}

// Completed values are added to the container on top of stack_; a value with no open container
// becomes the root.
class TreeBuilder : public json_sax::StrictHandler {
 public:
  using json = nlohmann::json;

  TreeBuilder() : StrictHandler(shown_excerpt) {}

  bool null() { return put(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    Node n;
    // A non-negative value reported through number_integer counts as Unsigned. That way 5 has the
    // same kind whichever callback the lexer picks.
    n.kind = v < 0 ? Node::Kind::Negative : Node::Kind::Unsigned;
    if (v < 0) n.negative_value = v;
    else n.unsigned_value = static_cast<uint64_t>(v);
    return put(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_value = v;
    return put(std::move(n));
  }
  // The literal text is kept rather than the double, so messages show the number as it was
  // written.
  bool number_float(json::number_float_t, const json::string_t& literal) {
    Node n;
    n.kind = Node::Kind::Float;
    n.text = literal;
    return put(std::move(n));
  }
  bool string(json::string_t& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(json::binary_t&) { return put(Node{}); }  // not produced by the JSON lexer

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    // The key's end offset is kept so that a duplicate-field error can point at the key rather
    // than at its value.
    keys_.push_back({std::move(k), offset()});
    return true;
  }

  std::unique_ptr<Node> take_root() { return std::move(root_); }

 private:
  struct PendingKey {
    std::string key;
    size_t end;
  };

  bool open(Node::Kind kind) {
    // When enter() refuses, returning false stops the SAX parse there.
    if (!enter()) return false;
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    return true;
  }

  // A container's end offset is taken as it closes, and the container is then added to its parent
  // like any scalar.
  bool close() {
    leave();
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(n));
  }

  bool put(Node n) {
    n.end = offset();
    if (stack_.empty()) {
      root_ = std::make_unique<Node>(std::move(n));
    } else if (stack_.back().kind == Node::Kind::Array) {
      stack_.back().items.push_back(std::move(n));
    } else {
      // keys_ is a stack because nested objects keep their own pending keys. In {"a":{"b":1}}, the
      // 1 takes "b" and the inner object then takes "a".
      PendingKey k = std::move(keys_.back());
      keys_.pop_back();
      stack_.back().members.push_back(Member{std::move(k.key), k.end, std::move(n)});
    }
    return true;
  }

  std::vector<Node> stack_;
  std::vector<PendingKey> keys_;
  std::unique_ptr<Node> root_;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string Document::position(size_t offset) const {
  json_sax::LineColumn at = json_sax::line_column(text_, offset);
  // The text begins with a space so that error_at can append it straight after the message.
  return fmt::format(" at line {} column {}", at.line, at.column);
}

Error Document::error_at(std::string_view what, size_t offset) const {
  return Error(fmt::format("{}{}", what, position(offset)));
}

Result<Document> Document::parse(std::string_view text) {
  Document doc;
  doc.text_.assign(text);
  // A byte-order mark is refused at offset 0, before the lexer sees it.
  if (json_sax::starts_with_bom(text)) {
    return fail(doc.error_at("expected value (the text starts with a byte-order mark)", 0));
  }
  TreeBuilder builder;
  // The parse stops after the first value and the rest is checked here, so that
  // trailing text gets its own message.
  if (!json_sax::parse(doc.text_, builder, json_sax::Trailing::Ignore)) {
    // Errors that come with an offset get a line and column; the lexer's own messages are reworded
    // instead.
    if (auto at = builder.error_offset()) return fail(doc.error_at(builder.error(), *at));
    return fail(Error(builder.error().empty() ? std::string("invalid JSON")
                                              : reword_parse_error(builder.error())));
  }
  doc.root_ = builder.take_root();
  // With no root, the text was empty or held only white space.
  if (!doc.root_) return fail(doc.error_at("EOF while parsing a value", doc.text_.size()));
  // A top-level number makes the lexer read one character past it; step back over
  // that character unless it is white space the loop below skips anyway.
  size_t rest = doc.root_->end;
  // A number that ends the text is followed by no extra read, so a last digit means there is
  // nothing to step back over. For "12x", the step back leaves rest on the x, which is then
  // reported as trailing.
  if ((doc.root_->kind == Node::Kind::Unsigned || doc.root_->kind == Node::Kind::Negative ||
       doc.root_->kind == Node::Kind::Float) &&
      rest > 0 && rest <= doc.text_.size() && !is_json_whitespace(doc.text_[rest - 1]) &&
      !(doc.text_[rest - 1] >= '0' && doc.text_[rest - 1] <= '9'))
    --rest;
  while (rest < doc.text_.size() && is_json_whitespace(doc.text_[rest])) ++rest;
  // rest + 1 points just past the first stray character.
  if (rest < doc.text_.size()) return fail(doc.error_at("trailing characters", rest + 1));
  return doc;
}

Result<RecordFields> RecordReader::fields(const Node& node) const {
  const size_t n = shape_.fields.size();
  RecordFields out;
  out.slots.assign(n, nullptr);
  if (node.kind == Node::Kind::Object) {
    // Keys that match no field are skipped; a second match for a filled slot fails at that key's
    // end.
    for (const Member& m : node.members) {
      for (size_t i = 0; i < n; ++i) {
        if (m.key != shape_.fields[i]) continue;
        if (out.slots[i])
          return fail(doc_.error_at(fmt::format("duplicate field `{}`", m.key), m.key_end));
        out.slots[i] = &m.value;
        break;
      }
    }
    return out;
  }
  if (node.kind == Node::Kind::Array) {
    const size_t count = node.items.size();
    // An array fills fields by position: at least the required count and at most all fields, with
    // any later slots left null.
    if (count < shape_.required || count > n)
      return fail(doc_.error_at(
          fmt::format("invalid length {}, expected {} with {} elements", count, shape_.name, n),
          node.end));
    for (size_t i = 0; i < count; ++i) out.slots[i] = &node.items[i];
    return out;
  }
  return fail(invalid_type(doc_, node, shape_.name));
}

Result<void> RecordReader::check_missing(const Node& node, const RecordFields& fields) const {
  // The required fields are taken to be the first shape_.required entries of the shape's field
  // list.
  for (size_t i = 0; i < shape_.required; ++i) {
    if (!fields[i])
      return fail(doc_.error_at(fmt::format("missing field `{}`", shape_.fields[i]), node.end));
  }
  return {};
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
    case Node::Kind::Negative: return fmt::format("integer `{}`", node.negative_value);
    case Node::Kind::Float: return fmt::format("floating point `{}`", shown_excerpt(node.text));
    // The string is quoted through shown_quoted, so outside text in an error is never printed raw.
    case Node::Kind::String: return "string " + shown_quoted(node.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Document& doc, const Node& node, std::string_view expected) {
  return doc.error_at(fmt::format("invalid type: {}, expected {}", describe(node), expected),
                      node.end);
}

Result<std::string> read_string(const Document& doc, const Node& node) {
  if (node.kind != Node::Kind::String) return fail(invalid_type(doc, node, "a string"));
  return node.text;
}

Result<uint64_t> read_u64(const Document& doc, const Node& node) {
  // A negative integer is the right type but out of range, so it gets "invalid value". A float or
  // a string gets "invalid type".
  if (node.kind == Node::Kind::Negative)
    return fail(doc.error_at(fmt::format("invalid value: {}, expected u64", describe(node)),
                             node.end));
  if (node.kind != Node::Kind::Unsigned) return fail(invalid_type(doc, node, "u64"));
  return node.unsigned_value;
}

Result<uint32_t> read_u32(const Document& doc, const Node& node) {
  // For example, 4294967296 is Unsigned but above the u32 maximum, so it fails as an invalid value
  // at the node's end.
  if (node.kind == Node::Kind::Negative ||
      (node.kind == Node::Kind::Unsigned &&
       node.unsigned_value > std::numeric_limits<uint32_t>::max()))
    return fail(doc.error_at(fmt::format("invalid value: {}, expected u32", describe(node)),
                             node.end));
  if (node.kind != Node::Kind::Unsigned) return fail(invalid_type(doc, node, "u32"));
  return static_cast<uint32_t>(node.unsigned_value);
}

Result<bool> read_bool(const Document& doc, const Node& node) {
  if (node.kind != Node::Kind::Boolean) return fail(invalid_type(doc, node, "a boolean"));
  return node.boolean;
}

Result<std::vector<std::string>> read_string_list(const Document& doc, const Node& node) {
  // Each item goes through read_string, so a list holding any non-string fails at that item.
  return read_list(doc, node, read_string);
}

}  // namespace tavrin::store::strict_json
