/*
 * Runs the SAX-style parse entry point against KeyRecorder, a StrictHandler subclass that records
 * key offsets and the deepest nesting reached, then reads back error(), error_offset() and those
 * fields. A fresh handler is built for each parse, because it keeps its first error. Errors raised
 * by the handler carry the byte offset where the lexer stood. Errors from the library keep their
 * own line-and-column wording and have no offset. Long tokens quoted in those messages pass
 * through the echo given to the constructor. The last tests cover json_unescaped, line_column and
 * starts_with_bom.
 */
#include "common/json_sax.h"

#include <gtest/gtest.h>

#include "common/excerpt.h"

#include <vector>

namespace tavrin::json_sax {
namespace {

using json = nlohmann::json;

// Accepts any value, keeps the nesting limit, notes where each key ended and refuses
// the key "bad".
class KeyRecorder : public StrictHandler {
 public:
  // Quoted input as the echo is given it, in brackets; long input by its start.
  KeyRecorder()
      : StrictHandler([](std::string_view text) { return "<" + excerpt(text) + ">"; }) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  // Returning enter() lets the base class refuse a level past kMaxDepth. That refusal is what
  // stops the parse with "recursion limit exceeded".
  bool start_object(std::size_t) { return enter(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return close(); }
  // fail_at records the message with the current offset, and returning false stops the parse.
  // Accepted keys store offset(), which sits just past the key's closing quote.
  bool key(json::string_t& k) {
    if (k == "bad") return fail_at("bad key");
    key_ends.push_back(offset());
    return true;
  }

  // Offsets in the order the keys were read. The fixture tests use them to pin where the lexer
  // stands during a callback.
  std::vector<size_t> key_ends;
  size_t deepest = 0;

 private:
  // Depth is read before leave(), so the level being closed counts toward deepest. Fully nested
  // input at the limit therefore records kMaxDepth.
  bool close() {
    deepest = std::max(deepest, depth());
    leave();
    return true;
  }
};

TEST(JsonSax, HandlerErrorsCarryTheOffsetWhereTheLexerStood) {
  KeyRecorder r;
  // Worked offsets: in {"a": {"bc": 1}}, the quote closing a is byte 3, so 4 is recorded. The
  // quote closing bc is byte 10, so 11 is recorded.
  ASSERT_TRUE(parse("{\"a\": {\"bc\": 1}}", r, Trailing::Refuse)) << r.error();
  EXPECT_EQ(r.key_ends, (std::vector<size_t>{4, 11}));
  EXPECT_EQ(r.error(), "");

  KeyRecorder bad;
  EXPECT_FALSE(parse("{\"a\": 1,\n \"bad\": 2}", bad, Trailing::Refuse));
  EXPECT_EQ(bad.error(), "bad key");
  // The newline is one byte, and the quote closing "bad" is byte 14. The handler error therefore
  // stands at 15.
  EXPECT_EQ(bad.error_offset(), 15u);
}

TEST(JsonSax, LibraryErrorsKeepTheirOwnPositionWithoutTheTag) {
  KeyRecorder r;
  // A trailing comma is a library error: the text reports column 4, the ']', and the message
  // carries no handler tag.
  EXPECT_FALSE(parse("[1,]", r, Trailing::Refuse));
  EXPECT_EQ(r.error(),
            "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; "
            "expected '[', '{', or a literal");
  // Library errors leave the offset empty, since their position is already in the text.
  EXPECT_FALSE(r.error_offset());
}

// The library quotes the token it stopped in, in more than one wording; each passes
// through the echo, which quotes a long one by its start only.
TEST(JsonSax, LibraryErrorsQuoteALongTokenByItsStart) {
  // 100,000 digits make any message that quoted the token whole far longer than the 300-byte bound
  // checked below.
  const std::string digits(100'000, '7');
  struct Case {
    const char* name;
    std::string text;
    const char* wording;
  };
  const Case cases[] = {
      {"a number too large for any type", "[" + digits + "]", "number overflow parsing '<7777"},
      {"an unclosed text", "[\"" + digits, "last read: '<\"7777"},
      {"a raw control character after a long text", "[\"" + digits + "\x01\"]", "last read: '<\"7777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRecorder r;
    EXPECT_FALSE(parse(c.text, r, Trailing::Refuse));
    EXPECT_NE(r.error().find(c.wording), std::string::npos) << r.error().substr(0, 300);
    // "...>" shows that the echo shortened the token and that its bracketed answer replaced the
    // token in the library's quote.
    EXPECT_NE(r.error().find("...>'"), std::string::npos) << r.error().substr(0, 300);
    EXPECT_LT(r.error().size(), 300u) << r.error().substr(0, 300);
  }
}

TEST(JsonSax, TrailingTextIsRefusedOrLeftToTheReader) {
  KeyRecorder refused;
  EXPECT_FALSE(parse("{} x", refused, Trailing::Refuse));
  EXPECT_NE(refused.error().find("expected end of input"), std::string::npos) << refused.error();
  KeyRecorder ignored;
  // Ignore stops after the first complete value, so the trailing " x" is left unread.
  EXPECT_TRUE(parse("{} x", ignored, Trailing::Ignore)) << ignored.error();
}

TEST(JsonSax, NestingStopsPastTheLimit) {
  const std::string at_limit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  KeyRecorder ok;
  ASSERT_TRUE(parse(at_limit, ok, Trailing::Refuse)) << ok.error();
  EXPECT_EQ(ok.deepest, kMaxDepth);

  // One level past the limit fails while the extra '[' is read. Bytes 0 to kMaxDepth are all '[',
  // so the offset is kMaxDepth + 1.
  const std::string past = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  KeyRecorder deep;
  EXPECT_FALSE(parse(past, deep, Trailing::Refuse));
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  EXPECT_EQ(deep.error_offset(), kMaxDepth + 1);
}

// The echo is given the token whole and with its escapes decoded (a mask looks for a
// value between its own quotes), and its answer stands where the token stood.
TEST(JsonSax, LibraryErrorsQuoteTheTokenThroughTheEcho) {
  KeyRecorder r;
  EXPECT_FALSE(parse(R"({"a": "pw=\"x\" \u00fc\ud83d\ude00\ud800\/)", r, Trailing::Refuse));
  EXPECT_NE(r.error().find("last read: '<\"pw=\"x\" \u00fc\U0001F600\uFFFD/>'"), std::string::npos)
      << r.error();
}

TEST(JsonSax, UnescapedDecodesWhatItCanAndKeepsTheRest) {
  // A high surrogate not followed by a low one becomes U+FFFD, and so does the stray low one.
  // Short or unknown escapes and a trailing backslash are kept byte for byte.
  const std::pair<std::string, std::string> cases[] = {
      {R"(a\"b\\c\/d)", "a\"b\\c/d"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\u00e9\u20ac"},
      {R"(\ud83d\ude00)", "\U0001F600"},
      {R"(\ud83dx \ude00)", "\uFFFDx \uFFFD"},
      {R"(\u12 \x \)", R"(\u12 \x \)"},
  };
  for (const auto& [source, want] : cases) EXPECT_EQ(json_unescaped(source), want) << source;
}

TEST(JsonSax, LineColumnAndByteOrderMark) {
  struct Case {
    size_t offset;
    LineColumn want;
  };
  const std::string text = "ab\ncd\n";
  for (const Case& c : {Case{0, {1, 0}}, Case{2, {1, 2}}, Case{3, {2, 0}}, Case{5, {2, 2}},
                        Case{6, {3, 0}}, Case{99, {3, 0}}}) {
    SCOPED_TRACE(c.offset);
    LineColumn got = line_column(text, c.offset);
    EXPECT_EQ(got.line, c.want.line);
    EXPECT_EQ(got.column, c.want.column);
  }
  // Only the full three-byte mark at the very start counts; two bytes or a mark placed later do
  // not.
  EXPECT_TRUE(starts_with_bom("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(starts_with_bom("\xEF\xBB"));
  EXPECT_FALSE(starts_with_bom("{}\xEF\xBB\xBF"));
}

}  // namespace
}  // namespace tavrin::json_sax
