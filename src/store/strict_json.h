// A strict JSON reader for records stored on disk.
//
// nlohmann's DOM keeps the last of two equal keys, skips a byte-order mark and
// forgets where a value stood. Records read from disk need all three: a repeated
// field is an error, a BOM is not JSON, and every message should point at the
// place it is about. So the text is parsed through nlohmann's SAX interface into
// a small tree that keeps repeated keys and the end offset of every value, and
// records are read from that tree with messages in one consistent wording:
//
//   invalid type: string "x", expected u64 at line 4 column 12
//   missing field `name` at line 9 column 1
//   duplicate field `id` at line 3 column 6
//   invalid length 6, expected struct TavrinManifest with 11 elements at line 1 column 40
//   trailing characters at line 10 column 1
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace tavrin::store::strict_json {

struct Member;

struct Node {
  enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t negative_value = 0;
  std::string text;  // a string's value, or a float's literal as written
  std::vector<Node> items;
  std::vector<Member> members;  // in text order, repeated keys kept
  size_t end = 0;               // offset just past the value (or close to it)
};

struct Member {
  std::string key;
  size_t key_end = 0;
  Node value;
};

// One parsed text. Holds a copy of the text for positions in messages.
class Document {
 public:
  // Fails on a byte-order mark, a syntax error, nesting deeper than 128 levels, and
  // anything but JSON white space after the top-level value.
  static Result<Document> parse(std::string_view text);

  const Node& root() const { return *root_; }
  // " at line L column C" for an offset into the text.
  std::string position(size_t offset) const;
  // An error whose message is `what` followed by the position of `offset`.
  Error error_at(std::string_view what, size_t offset) const;

 private:
  std::string text_;
  std::unique_ptr<Node> root_;
};

// The declared fields of a record: its name in messages ("struct ManifestConfig"),
// its keys in declared order, and how many of them (from the front) are required.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  size_t required;
};

// A record's fields found in an object or array node: slot i holds the value of
// field i, or null when it is absent (only possible for optional fields).
struct RecordFields {
  std::vector<const Node*> slots;
  const Node* operator[](size_t i) const { return slots[i]; }
};

// Reads the record's fields from an object (keys in any order, unknown keys
// skipped, a declared key twice refused) or an array (values in declared order,
// between `required` and all fields). A missing required key is reported after the
// caller has read the present ones: call check_missing() last.
class RecordReader {
 public:
  RecordReader(const Document& doc, const RecordShape& shape) : doc_(doc), shape_(shape) {}
  Result<RecordFields> fields(const Node& node) const;
  // "missing field `{}`" for the first required field (in declared order) absent.
  Result<void> check_missing(const Node& node, const RecordFields& fields) const;

 private:
  const Document& doc_;
  const RecordShape& shape_;
};

// How a value is described in "invalid type: {}, expected {}"; a text is quoted as
// store/echo.h shows it (masked and printable, then cut to its start).
std::string describe(const Node& node);
Error invalid_type(const Document& doc, const Node& node, std::string_view expected);

Result<std::string> read_string(const Document& doc, const Node& node);
Result<uint64_t> read_u64(const Document& doc, const Node& node);
Result<uint32_t> read_u32(const Document& doc, const Node& node);
Result<bool> read_bool(const Document& doc, const Node& node);
Result<std::vector<std::string>> read_string_list(const Document& doc, const Node& node);

// A sequence whose items `read_item(doc, item)` reads, in order; the first item it
// refuses is the error.
template <typename ReadItem>
auto read_list(const Document& doc, const Node& node, ReadItem read_item)
    -> Result<std::vector<typename std::invoke_result_t<ReadItem, const Document&, const Node&>::value_type>> {
  using Item = typename std::invoke_result_t<ReadItem, const Document&, const Node&>::value_type;
  if (node.kind != Node::Kind::Array) return fail(invalid_type(doc, node, "a sequence"));
  std::vector<Item> out;
  out.reserve(node.items.size());
  for (const Node& item : node.items) out.push_back(TRY(read_item(doc, item)));
  return out;
}

}  // namespace tavrin::store::strict_json
