/*
 * Checks the JSON-RPC request reader and reply writer as plain functions, with no server around
 * them. parse_jsonrpc_request turns one line into a ParsedRequest that holds either a request or
 * an error text; the tests check which one comes back and which words the error holds.
 * parse_error_reply, jsonrpc_result and jsonrpc_error build reply values, and
 * serialize_jsonrpc_reply turns them into one compact line. The tests also pin down the length of
 * quoted excerpts, key order, and the masking of error messages.
 */
#include "servers/jsonrpc.h"

#include <gtest/gtest.h>

namespace tavrin::servers {
namespace {

// One row of the reader table: the input line, whether it must parse, and a piece of text the
// error must contain.
struct ReadCase {
  const char* name;
  std::string line;
  bool ok;
  // Matched with find, so an empty string matches any error.
  const char* error_part;  // expected inside the error when !ok
};

// Top-level keys are strict: a repeated key or a missing `jsonrpc` or `method` is refused. Unknown
// keys are skipped, and surrounding white space, including CR and tab, is allowed.
TEST(JsonRpcRead, StrictReaderTable) {
  // Column numbers count bytes from 1. In "method not text" the `5` sits at column 27, and the
  // error points at column 28, just past it. In "duplicate top-level key" the second `"method"`
  // runs from column 31 to 38.
  const ReadCase cases[] = {
      {"plain", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", true, ""},
      {"white space around", " \t{\"jsonrpc\":\"2.0\",\"method\":\"x\"} \r\t ", true, ""},
      {"extra keys skipped", R"({"jsonrpc":"2.0","method":"x","extra":{"a":[1,2]},"z":null})", true,
       ""},
      {"empty line", "", false, "line 1, column 1"},
      {"spaces only", "   ", false, "parse error"},
      {"two objects", R"({"jsonrpc":"2.0","method":"a"}{"jsonrpc":"2.0","method":"b"})", false,
       "parse error"},
      {"trailing text", R"({"jsonrpc":"2.0","method":"a"} x)", false, "parse error"},
      {"missing method", R"({"jsonrpc":"2.0","id":7})", false, "missing field `method`"},
      {"missing jsonrpc", R"({"id":7,"method":"a"})", false, "missing field `jsonrpc`"},
      {"method not text", R"({"jsonrpc":"2.0","method":5})", false,
       "invalid type: integer `5`, expected a string at line 1, column 28"},
      {"jsonrpc not text", R"({"jsonrpc":2,"method":"a"})", false, "invalid type: integer `2`"},
      {"duplicate top-level key", R"({"jsonrpc":"2.0","method":"a","method":"b"})", false,
       "duplicate key `method` at line 1, column 38"},
      {"duplicate id", R"({"id":1,"jsonrpc":"2.0","id":2,"method":"a"})", false,
       "duplicate key `id`"},
      {"array is no request", R"(["2.0",1,"initialize",null])", false, "sequence"},
      {"scalar is no request", "42", false, "invalid type: integer `42`"},
      {"byte order mark", "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"method\":\"a\"}", false,
       "byte order mark"},
      {"comments refused", R"({"jsonrpc":"2.0",/*c*/"method":"a"})", false, "parse error"},
      // A NUL byte anywhere: the reader would take it for the end of the text.
      {"NUL then garbage", std::string(R"({"jsonrpc":"2.0","id":1,"method":"a"})") + '\0' + "garbage",
       false, "invalid character NUL at line 1, column 38"},
      {"NUL at the end", std::string(R"({"jsonrpc":"2.0","method":"a"})") + '\0', false,
       "invalid character NUL"},
      {"NUL inside a text", std::string(R"({"jsonrpc":"2.0","method":"a)") + '\0' + "b\"}",
       false, "invalid character NUL"},
      {"NUL alone", std::string(1, '\0'), false, "invalid character NUL at line 1, column 1"},
      {"too deep", "{\"jsonrpc\":\"2.0\",\"method\":\"a\",\"id\":" + std::string(200, '[') +
                       std::string(200, ']') + "}",
       false, "recursion limit exceeded"},
  };
  // SCOPED_TRACE labels each failure with its case name, because every case shares the same
  // assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedRequest p = parse_jsonrpc_request(c.line);
    // Streaming p.error shows the reader's own message whenever the outcome is not what the row
    // expects.
    EXPECT_EQ(p.request.has_value(), c.ok) << p.error;
    // Error text is only checked for refused rows, since an accepted row's error is not looked at.
    if (!c.ok) {
      EXPECT_NE(p.error.find(c.error_part), std::string::npos) << p.error;
    }
  }
}

// Whatever is wrong with a line, and however long the part that is wrong, the parse
// error reply quotes at most a short start of it.
TEST(JsonRpcRead, ParseErrorsQuoteAShortExcerpt) {
  // Each 100,000-byte body is far larger than the 300-byte limit on the reply, so any verbatim
  // quote of the bad part would fail the size check.
  const std::string digits(100'000, '9');
  const std::string text(100'000, 't');
  // The cases fail in different ways (a number, a string, a key, a literal, an unterminated text),
  // so each error path has to shorten its own excerpt.
  const std::pair<const char*, std::string> cases[] = {
      {"a line that is one huge number", digits},
      {"a huge number as the id", R"({"jsonrpc":"2.0","method":"m","id":)" + digits + "}"},
      {"a huge fraction as the method", R"({"jsonrpc":"2.0","method":0.)" + digits + "}"},
      {"a huge text alone", "\"" + text + "\""},
      {"an unclosed huge text", R"({"jsonrpc":")" + text},
      {"a huge key twice", "{\"" + text + "\":1,\"" + text + "\":2}"},
      {"a huge invalid literal", R"({"jsonrpc":)" + text + "}"},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    ParsedRequest p = parse_jsonrpc_request(line);
    ASSERT_FALSE(p.request);
    // The error is wrapped into a full serialized reply, so the envelope counts toward the limit
    // too.
    std::string reply = serialize_jsonrpc_reply(parse_error_reply(p.error));
    EXPECT_LT(reply.size(), 300u) << reply.substr(0, 300);
  }
}

// Only the top level is strict about repeated keys. Inside params, a repeated "k" keeps its last
// value, 2. A `jsonrpc` of "1.0" is still accepted.
TEST(JsonRpcRead, NullIdAndParamsCountAsAbsentAndNestedRepeatsKeepTheLast) {
  auto p = parse_jsonrpc_request(R"({"jsonrpc":"1.0","id":null,"method":"m","params":null})");
  ASSERT_TRUE(p.request);
  EXPECT_EQ(p.request->jsonrpc, "1.0");  // not examined
  // An explicit null id reads the same as no id at all, and so does a null params.
  EXPECT_FALSE(p.request->id);
  EXPECT_FALSE(p.request->params);

  p = parse_jsonrpc_request(
      R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"method":"m","params":{"k":1,"k":2}})");
  ASSERT_TRUE(p.request);
  EXPECT_EQ(p.request->params->at("k"), 2);
  // The id object comes back with its keys in sorted order, "a" before "b", whatever order the
  // request used.
  EXPECT_EQ(p.request->id->dump(), R"({"a":2,"b":1})");
}

// Top-level reply keys keep a fixed order: jsonrpc, id, then result or error. Nested objects are
// sorted, so "a" comes before "z". Non-ASCII text is written as raw UTF-8, and a line feed inside
// text is escaped, so the reply stays on one line.
TEST(JsonRpcWrite, RepliesAreCompactOrderedOneLineUtf8) {
  // parse_error_reply uses the JSON-RPC parse error code -32700, puts "Parse error: " in front of
  // its argument, and answers with a null id.
  EXPECT_EQ(serialize_jsonrpc_reply(parse_error_reply("bad")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: bad"}})");
  json result = {{"z", 1}, {"a", "é\nline"}};
  EXPECT_EQ(serialize_jsonrpc_reply(jsonrpc_result(json("x"), result)),
            "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{\"a\":\"é\\nline\",\"z\":1}}");
  EXPECT_EQ(serialize_jsonrpc_reply(jsonrpc_error(json(3), kMethodNotFound, "Method not found: q")),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: q"}})");
  // Bytes that are not UTF-8 (never from a request) still give one valid line.
  std::string text = serialize_jsonrpc_reply(jsonrpc_result(json(1), json("a\xFF" "b")));
  // The stray 0xFF byte is replaced by a multibyte sequence, and the letters on either side stay
  // in place.
  EXPECT_EQ(text, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"a\xEF\xBF\xBD" "b\"}");
}

// An error message may quote input or stored text, whoever builds it: it is sent
// masked and on one line.
TEST(JsonRpcWrite, ErrorMessagesAreMaskedOnOneLine) {
  // Builds an internal error reply and returns only its message, which is where the masking
  // happens.
  const auto message = [](std::string text) {
    return jsonrpc_error(json(1), kInternalError, std::move(text)).error->message;
  };
  // The ESC byte becomes a replacement character. The CR LF pair turns into a single space and the
  // tab into a space, so "# forged" cannot begin a line of its own. The two multibyte sequences
  // before the closing quote each become one replacement character.
  EXPECT_EQ(message("Search failed: near \"a\x1b[2J\r\n# forged\t\xE2\x80\xAE\xC2\x9B\""),
            "Search failed: near \"a\uFFFD[2J # forged \uFFFD\uFFFD\"");
  // An `api_key:` pair, even with a tab before its value, is rewritten to `api_key =
  // "[SECRET_REDACTED]"`.
  EXPECT_EQ(message("Tool not found: api_key:\t\"abcd1234\""),
            "Tool not found: api_key = \"[SECRET_REDACTED]\"");
  // A message with nothing to mask passes through unchanged.
  EXPECT_EQ(message("Method not found: q"), "Method not found: q");
}

}  // namespace
}  // namespace tavrin::servers
