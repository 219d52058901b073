// What a connection has still to send of its reply: bytes, and spans of open files, in
// order.
//
// A worker makes the whole reply here without touching the socket; the connection loop
// then sends it as the socket takes it, never waiting: bytes with send(), a file's span
// with sendfile() straight from the file. So a client that does not read its reply
// costs a socket and a place in the loop, never a thread, and a large file is never
// held in memory: the memory a reply holds is its head and any body made in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "common/fs.h"

namespace tavrin::portal {

class OutgoingReply {
 public:
  using File = std::shared_ptr<const UniqueFd>;

  enum class Progress {
    Done,     // everything is sent (handed to the kernel)
    Pending,  // more to send: wait until the socket is writable, then send again
    Failed,   // the peer is gone, or a file ended before its span: close the connection
  };
  struct Sent {
    Progress progress;
    size_t bytes;  // sent by this call
  };

  void append(std::string_view bytes);
  // `length` bytes of `file` from `offset`; a span that continues the last one is
  // merged into it.
  void append_file(File file, uint64_t offset, uint64_t length);

  // Sends on the non-blocking socket `sock` what it takes now, at most kBurst bytes, so
  // that one fast reader does not keep the loop from the others.
  Sent send_some(int sock);

  bool empty() const { return parts_.empty(); }
  // The memory the reply holds (its bytes, not its files).
  size_t held_bytes() const { return held_; }
  // Drops what is left, and lets go of its files.
  void clear();

  static constexpr size_t kBurst = 1 << 20;

 private:
  struct Part {
    std::string bytes;  // when `file` is null
    File file;
    uint64_t offset = 0;  // the file's next byte to send
    uint64_t length = 0;  // of the file: bytes left to send
  };
  std::deque<Part> parts_;
  size_t sent_ = 0;  // of the front part's bytes
  size_t held_ = 0;  // the capacities of the parts' bytes
};

}  // namespace tavrin::portal
