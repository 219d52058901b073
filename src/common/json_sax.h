// The machinery shared by the strict JSON readers (stored records, JSON-RPC requests).
//
// nlohmann's SAX parser tells a handler what it read but not where. Here it runs over
// a byte iterator that counts how far the lexer has read, so a handler that refuses
// something (a repeated key, too deep nesting) can say where. Errors come in two kinds:
//
//   the library's    "parse error at line 1, column 5: syntax error while parsing ..."
//                    (its own position inside the text, tag "[json.exception...] " dropped)
//   the handler's    a message plus the offset where it was found, which each reader
//                    turns into a line and column in its own wording
//
// Only the first error of a parse is kept. A byte-order mark is not JSON; readers
// check starts_with_bom() before parsing and word that refusal themselves.
//
// The library's message quotes the caller's text (the token it stopped in). Each
// reader gives its handler the echo that shows such text (store/echo.h: masked,
// printable, cut), which this layer cannot do itself.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tavrin::json_sax {

// Arrays and objects nested deeper than this are refused: the code that walks or
// writes a parsed value recurses over it.
inline constexpr size_t kMaxDepth = 128;

bool starts_with_bom(std::string_view text);

struct LineColumn {
  size_t line;    // from 1
  size_t column;  // bytes since the start of the line
};
// Where `offset` stands in the text (an offset past the end counts as the end).
LineColumn line_column(std::string_view text, size_t offset);

// The text with JSON's string escapes decoded (\" \\ \/ \b \f \n \r \t \uXXXX, a lone
// surrogate as U+FFFD); anything else, an incomplete escape included, stays as it is.
// For quoting a token as read: the mask looks for a value between its own quotes.
std::string json_unescaped(std::string_view source);

// What the parser does with text after the top-level value.
enum class Trailing {
  Refuse,  // a parse error of the library's ("... expected end of input")
  Ignore,  // the parse ends after the value; the reader checks the rest itself
};

// The base of a strict reader's SAX handler: the value events are the reader's own,
// the position, the nesting limit and the first error are kept here.
class StrictHandler {
 public:
  // How quoted input is shown in a message: the text in (decoded, and longer than the
  // window an excerpt is quoted from only when the token is), its short shown form out.
  using Echo = std::string (*)(std::string_view);
  explicit StrictHandler(Echo echo) : echo_(echo) {}

  // The library's error hook: keeps its message, which names its own position, with
  // the token it quotes decoded and passed through the echo.
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex);

  // The first error of the parse; empty when the parse succeeded.
  const std::string& error() const { return error_; }
  // Where the handler's own error was found; none for the library's errors.
  std::optional<size_t> error_offset() const { return error_offset_; }

 protected:
  // How many bytes the lexer has read: just past the token of the current event (one
  // byte further after a number, which ends only where something else begins).
  size_t offset() const { return consumed_; }
  // Records `what` at the current offset; returns false, which ends the parse.
  bool fail_at(std::string what);
  // One array or object deeper; false with "recursion limit exceeded" past kMaxDepth.
  bool enter();
  void leave() { --depth_; }
  // Arrays and objects open around the current event; 0 at the top level.
  size_t depth() const { return depth_; }

 private:
  template <class Handler>
  friend bool parse(std::string_view text, Handler& handler, Trailing trailing);

  Echo echo_;
  size_t consumed_ = 0;
  size_t depth_ = 0;
  std::string error_;
  std::optional<size_t> error_offset_;
};

namespace detail {

// A byte iterator that counts every byte the lexer takes.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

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

 private:
  const char* p_;
  size_t* consumed_;
};

}  // namespace detail

// Parses `text` (comments refused) with `handler`, a class derived from StrictHandler
// that has the rest of nlohmann's SAX events. False when the library or the handler
// refused the text: handler.error() says why.
template <class Handler>
bool parse(std::string_view text, Handler& handler, Trailing trailing) {
  static_assert(std::is_base_of_v<StrictHandler, Handler>);
  StrictHandler& base = handler;
  base.consumed_ = 0;
  detail::CountingIterator first(text.data(), &base.consumed_);
  detail::CountingIterator last(text.data() + text.size(), nullptr);
  return nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json,
                                   /*strict=*/trailing == Trailing::Refuse,
                                   /*ignore_comments=*/false);
}

}  // namespace tavrin::json_sax
