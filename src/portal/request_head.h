// Where a request's head (its request line and header fields) ends, in bytes that
// arrive in pieces. The portal's connection loop keeps a connection away from the
// workers until its head is whole, so a client that sends its headers slowly holds a
// socket, never a thread.
//
// The end is the one the server's HTTP parser reads: lines end at "\n", a line that
// does not end in "\r\n" is skipped, and the first line that is exactly "\r\n" after
// the request line ends the head. So the head is whole at the first "\n\r\n" (in the
// usual form, the "\r\n\r\n" after the last header). Whole, the parser reads the head
// without waiting for a further byte.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::portal {

// The longest request head the portal reads.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// What has arrived of one request's head.
enum class HeadState {
  Partial,  // not yet ended, within the limit
  Whole,    // ended within the limit
  TooLong,  // `limit` bytes went by without an end
};

// Follows one request's head across the pieces it arrives in; reset() for the next.
class RequestHeadScanner {
 public:
  // A head of up to `limit` bytes, its final "\r\n" included, can be whole.
  explicit RequestHeadScanner(size_t limit) : limit_(limit) {}

  // Takes the next bytes of the connection; the head's state after them. Once Whole
  // or TooLong the state stays: later bytes (a body, a next request) are not looked at.
  HeadState feed(std::string_view bytes);
  HeadState state() const { return state_; }
  // The bytes taken so far; once Whole, the head's length, its final "\r\n" included.
  size_t size() const { return seen_; }
  // Forgets the head so far: the next byte fed is a new request's first.
  void reset();

 private:
  size_t limit_;
  size_t seen_ = 0;     // bytes of the head taken so far
  int matched_ = 0;     // how much of "\n\r\n" the last bytes taken spell
  HeadState state_ = HeadState::Partial;
};

// What a whole head says, read as the server's HTTP parser reads it: the request line's
// first two words, and the header fields, where a line that does not end in "\r\n" is
// skipped, a name is everything before the first ":", and a value is trimmed of spaces
// and tabs (a field with an empty value is none). Views into the head.
struct HeadFields {
  std::string_view method;
  std::string_view target;  // as sent: path and query
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // in order, names as sent

  // Every value of the header `name` (any letter case), in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // Its first value; empty when there is none.
  std::string_view value(std::string_view name) const;
};

// The fields of `head`, a whole head, its final empty line included or not.
HeadFields read_head_fields(std::string_view head);

}  // namespace tavrin::portal
