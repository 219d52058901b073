// Line framing shared by the MCP transports.
//
// A line ends at "\n"; the "\n" is removed and then one "\r" directly before it, if
// any (a "\r" anywhere else stays). At end of input a last line without "\n" is still
// a line unless it is empty. Empty lines are lines. A line longer than kMaxLineBytes
// (not counting its "\n") is refused as a whole: the reader reports it once and skips
// its bytes up to and including the next "\n".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::servers {

inline constexpr size_t kMaxLineBytes = size_t{16} * 1024 * 1024;
inline constexpr size_t kReadBufferBytes = 8192;
// Room the reader keeps between lines; the room a longer line took is given back.
inline constexpr size_t kKeptBufferBytes = size_t{1} << 20;

class LineReader {
 public:
  enum class Kind { Line, TooLong };
  struct Item {
    Kind kind;
    std::string text;  // the line for Kind::Line
  };

  explicit LineReader(size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  // Adds bytes read from the peer.
  void feed(std::string_view bytes);
  // The next complete line, or a refused over-long one; none when more bytes are needed.
  std::optional<Item> next();
  // After end of input: the last unterminated line, when it is not empty.
  std::optional<Item> finish();
  // Bytes of a line that has begun but not ended yet.
  size_t partial_bytes() const { return skipping_ ? 0 : buffer_.size(); }
  // Room held between lines (for tests of the release after a long line).
  size_t capacity() const { return buffer_.capacity(); }

 private:
  size_t max_line_;
  std::string buffer_;
  size_t scanned_ = 0;     // bytes of buffer_ known to hold no "\n"
  bool skipping_ = false;  // inside a refused line, waiting for its "\n"
};

}  // namespace tavrin::servers
