/*
 * Runs serve_mcp_stream over plain file descriptors. Each test writes its input to a temp file,
 * serves it into an output file with the handler for the fixture's project root, then reads back
 * what was written. Replies are checked line by line, and each must end in a line feed. The tests
 * cover framing, invalid UTF-8 ending the stream, over-long lines, write failure on /dev/full, and
 * error messages that quote only the start of a long input.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "servers/line_reader.h"
#include "servers/server.h"
#include "servers_fixture.h"

namespace tavrin::servers {
namespace {

class StdioServe : public ServersTest {
 protected:
  struct Outcome {
    bool ok;
    std::string error;
    std::string out;
  };
  // Serves `input` from a file into a file and returns what was written.
  Outcome serve(const std::string& input) {
    // Both paths are reused by every call; O_TRUNC on the output keeps one case's replies from
    // leaking into the next case's out.txt.
    auto in_path = dir_ / "in.txt";
    auto out_path = dir_ / "out.txt";
    test::write_text(in_path, input);
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The descriptors are closed only after serving returns, and out.txt is read after the close,
    // so the result holds every byte the server wrote.
    auto r = serve_mcp_stream(in, out, mcp_handler_for(root_));
    ::close(in);
    ::close(out);
    // error() is only touched on failure, so `error` stays empty whenever `ok` is true.
    return {bool(r), r ? "" : r.error().full(), test::read_text(out_path)};
  }
};

const std::string kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
const std::string kInitReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tavrin-mcp","version":"1.0.0"}}})";
// A parse error's message text depends on the input, so only this fixed start is kept; cases
// append "..." to mark it as a prefix.
const std::string kParseErrorStart = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )";

// Splits output into its lines; every reply must end in "\n".
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // A trailing chunk with no '\n' fails the test and is dropped, so "a\nb" yields {"a"} plus a
    // failure.
    EXPECT_NE(nl, std::string::npos) << "unterminated reply";
    if (nl == std::string::npos) break;
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TEST_F(StdioServe, FramingAndParsingTable) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> expected;  // exact lines; a value ending in "..." is a prefix
  } cases[] = {
      {"empty line", "\n", {kParseErrorStart + "..."}},
      {"spaces only", "   \n", {kParseErrorStart + "..."}},
      {"crlf", kInit + "\r\n", {kInitReply}},
      {"two objects on one line", kInit + kInit + "\n", {kParseErrorStart + "..."}},
      {"id without method", R"({"jsonrpc":"2.0","id":5})" "\n", {kParseErrorStart + "missing field `method`..."}},
      {"id null",
       R"({"jsonrpc":"2.0","id":null,"method":"nope"})" "\n",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: nope"}})"}},
      {"extra keys", R"({"jsonrpc":"2.0","id":1,"method":"initialize","x":{"y":[]}})" "\n", {kInitReply}},
      {"notification writes nothing", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", {}},
      {"last line without line feed", "\n" + kInit, {kParseErrorStart + "...", kInitReply}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = serve(c.input);
    EXPECT_TRUE(o.ok) << o.error;
    auto lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), c.expected.size()) << o.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& want = c.expected[i];
      // Strips the three dots and matches the rest as a prefix: kParseErrorStart + "..." accepts
      // any line starting with kParseErrorStart, provided it still closes the message string and
      // both objects.
      if (want.ends_with("...")) {
        EXPECT_TRUE(lines[i].starts_with(want.substr(0, want.size() - 3))) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("\"}}")) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want);
      }
    }
  }
}

TEST_F(StdioServe, InvalidUtf8EndsServingWithAnErrorAfterEarlierReplies) {
  // The second line's method is not valid UTF-8, so serving stops there with an error. The third
  // line is never answered, which leaves exactly one reply.
  Outcome o = serve(kInit + "\n{\"jsonrpc\":\"2.0\",\"method\":\"\xC3\x28\"}\n" + kInit + "\n");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.error.find("stream did not contain valid UTF-8"), std::string::npos) << o.error;
  EXPECT_EQ(o.out, kInitReply + "\n");
}

TEST_F(StdioServe, OverLongLineGetsTheParseErrorAndServingGoesOn) {
  // The method text alone is kMaxLineBytes long, so with the surrounding JSON the line is over the
  // limit.
  std::string huge = "{\"jsonrpc\":\"2.0\",\"method\":\"" + std::string(kMaxLineBytes, 'a') + "\"}";
  Outcome o = serve(huge + "\n" + kInit + "\n");
  EXPECT_TRUE(o.ok) << o.error;
  auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(kParseErrorStart)) << lines[0];
  EXPECT_NE(lines[0].find("16777216"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], kInitReply);
}

TEST_F(StdioServe, WriteFailureEndsServingWithTheError) {
  auto in_path = dir_ / "in.txt";
  test::write_text(in_path, kInit + "\n");
  int in = ::open(in_path.c_str(), O_RDONLY);
  // Writes to /dev/full fail with ENOSPC, so the reply to the initialize request cannot be
  // written.
  int out = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(out, 0);
  auto r = serve_mcp_stream(in, out, mcp_handler_for(root_));
  ::close(in);
  ::close(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Failed to write standard output: No space left on device (os error 28)");
}

// An error about a long input quotes only its start, whichever reader refused it, so
// a reply to a bad 16 MiB line is not itself 16 MiB.
TEST_F(StdioServe, ErrorsQuoteOnlyTheStartOfALongInput) {
  // One MiB of input, far longer than any quote; start64 is the 64-character start each message is
  // expected to keep.
  const std::string big(1 << 20, 'a');
  const std::string start64(64, 'a');
  struct Case {
    const char* what;
    std::string line;
    std::string quoted;  // expected in the message
  };
  // The quote opens with the text's own '"' followed by 63 letters, so 64 characters of input are
  // shown here too.
  const Case cases[] = {
      {"unclosed text", R"({"jsonrpc":"2.0","method":")" + big, "last read: '\"" + std::string(63, 'a') + "...'"},
      {"a text for a request", "\"" + big + "\"", "invalid type: string \"" + start64 + "...\""},
      {"repeated key", R"({"jsonrpc":"2.0","method":"m",")" + big + R"(":1,")" + big + R"(":2})",
       "duplicate key `" + start64 + "...`"},
      {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":")" + big + R"("})",
       "Method not found: " + start64 + "..."},
      {"unknown tool",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + big + R"("}})",
       "Tool not found: " + start64 + "..."},
      {"text for a number",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_master_brain","arguments":{"query":"x","limit":")" +
           big + R"("}}})",
       "invalid type: string \"" + start64 + "...\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = serve(c.line + "\n");
    ASSERT_TRUE(o.ok) << o.error;
    auto lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 1u);
    // A 400-byte bound is enough to prove the 1 MiB input was not echoed back.
    EXPECT_LT(lines[0].size(), 400u) << lines[0].substr(0, 400);
    // Parsing the reply also checks that the shortened message still forms valid JSON.
    const std::string message = json::parse(lines[0])["error"]["message"].get<std::string>();
    EXPECT_NE(message.find(c.quoted), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace tavrin::servers
