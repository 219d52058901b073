/*
 * Checks LineReader, which splits a byte stream into lines. Bytes go in through feed, complete
 * lines come out through next, and finish hands over whatever is left when the stream ends. A line
 * longer than the reader's limit comes back once as a Kind that is not Line, and reading then
 * carries on. The tests check that where the input is split into pieces does not change the lines,
 * and that the buffer gives back the memory a long line took.
 */
#include "servers/line_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::servers {
namespace {

// Feeds the input in pieces of `step` bytes and collects every item, "<too long>" for
// refused lines.
std::vector<std::string> frame(const std::string& input, size_t step, size_t max_line = 64) {
  // A 64-byte limit keeps the over-long cases small.
  LineReader reader(max_line);
  std::vector<std::string> out;
  // Drains after every feed, because one piece can complete several lines and next returns only
  // one item per call.
  auto drain = [&] {
    while (auto item = reader.next())
      out.push_back(item->kind == LineReader::Kind::Line ? item->text : "<too long>");
  };
  for (size_t i = 0; i < input.size(); i += step) {
    reader.feed(std::string_view(input).substr(i, step));
    drain();
  }
  // finish is called once at the end and yields at most one last item: an unterminated tail, or a
  // refusal for it.
  if (auto last = reader.finish())
    out.push_back(last->kind == LineReader::Kind::Line ? last->text : "<too long>");
  return out;
}

TEST(LineReader, FramingTable) {
  using V = std::vector<std::string>;
  // Each row pairs an input with the exact lines expected, with refused lines written as "<too
  // long>".
  const struct {
    const char* name;
    std::string input;
    V lines;
  } cases[] = {
      {"one line", "a\n", V{"a"}},
      {"empty lines are lines", "\n\n", V{"", ""}},
      {"crlf", "a\r\nb\n", V{"a", "b"}},
      {"only one carriage return removed", "a\r\r\n", V{"a\r"}},
      {"inner carriage return kept", "a\rb\n", V{"a\rb"}},
      {"last line without line feed", "a\nb", V{"a", "b"}},
      {"carriage return kept without line feed", "a\r", V{"a\r"}},
      {"empty tail is no line", "a\n", V{"a"}},
      {"nothing", "", V{}},
      {"over-long line refused once, then reading goes on",
       std::string(100, 'x') + "\nnext\n", V{"<too long>", "next"}},
      {"exactly the limit passes", std::string(64, 'y') + "\n", V{std::string(64, 'y')}},
      {"over-long unterminated tail", std::string(100, 'x'), V{"<too long>"}},
  };
  for (const auto& c : cases) {
    // Step 1 splits every CR LF pair across two feeds, step 3 cuts at uneven places, and step 1000
    // delivers the whole input in one feed. Each case must give the same lines for all three.
    for (size_t step : {size_t{1}, size_t{3}, size_t{1000}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      EXPECT_EQ(frame(c.input, step), c.lines);
    }
  }
}

TEST(LineReader, TheRoomALongLineTookGoesWithIt) {
  LineReader reader;
  const std::string chunk(kReadBufferBytes, 'x');
  // The loop expects 8 * kKeptBufferBytes to be a multiple of kReadBufferBytes; otherwise the last
  // chunk would overshoot and the byte count below would not match.
  for (size_t fed = 0; fed < 8 * kKeptBufferBytes; fed += chunk.size()) reader.feed(chunk);
  reader.feed("\n{\"next\":");
  // The 9 extra bytes are the LF plus the 8 bytes of `{"next":`. No line has been taken out yet,
  // so everything counts as partial.
  EXPECT_EQ(reader.partial_bytes(), 8 * kKeptBufferBytes + 9);
  auto item = reader.next();
  ASSERT_TRUE(item);
  // A default-constructed reader delivers this whole line of 8 * kKeptBufferBytes bytes.
  EXPECT_EQ(item->text.size(), 8 * kKeptBufferBytes);
  // After the long line is handed out, the buffer shrinks back to at most kKeptBufferBytes instead
  // of keeping the room that line needed.
  EXPECT_LE(reader.capacity(), kKeptBufferBytes);
  // Only the 8 bytes after the LF remain buffered, waiting for the rest of their line.
  EXPECT_EQ(reader.partial_bytes(), 8u);
  reader.feed("1}\n");
  EXPECT_EQ(reader.next()->text, "{\"next\":1}");
}

}  // namespace
}  // namespace tavrin::servers
