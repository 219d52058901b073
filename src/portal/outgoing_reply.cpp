/*
 * Holds a reply as a queue of parts, each an in-memory string or a span of a shared open file, and
 * drains it with non-blocking send() and sendfile(). Consecutive byte appends share one string,
 * and adjacent spans of the same file merge. held_ sums the strings' capacities. sent_ counts
 * progress into the front string only; a file part keeps its progress in its own offset and
 * length.
 */
#include "portal/outgoing_reply.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tavrin::portal {

void OutgoingReply::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // A file part at the back starts a new string part, so bytes stay in order after the file.
  if (parts_.empty() || parts_.back().file) {
    parts_.emplace_back();
    held_ += parts_.back().bytes.capacity();
  }
  std::string& last = parts_.back().bytes;
  // append may reallocate, so the old capacity is taken out and the new one added.
  held_ -= last.capacity();
  last.append(bytes);
  held_ += last.capacity();
}

void OutgoingReply::append_file(File file, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  if (!parts_.empty()) {
    Part& last = parts_.back();
    // Compares the shared pointers, so only spans of the same opened descriptor merge. A span at 0
    // of length 100, then one at 100 of length 50, become one span of 150.
    if (last.file == file && last.offset + last.length == offset) {
      last.length += length;
      return;
    }
  }
  parts_.push_back(Part{.bytes = {}, .file = std::move(file), .offset = offset, .length = length});
}

OutgoingReply::Sent OutgoingReply::send_some(int sock) {
  size_t total = 0;
  while (!parts_.empty()) {
    if (total >= kBurst) return {Progress::Pending, total};
    Part& part = parts_.front();
    const size_t room = kBurst - total;
    ssize_t n;
    if (!part.file) {
      // More to follow (a file's bytes, after a head): held back for one segment.
      int more = parts_.size() > 1 ? MSG_MORE : 0;
      n = ::send(sock, part.bytes.data() + sent_, std::min(part.bytes.size() - sent_, room),
                 MSG_NOSIGNAL | MSG_DONTWAIT | more);
    } else {
      // sendfile advances this local copy; the part's own offset is moved by n below.
      auto offset = static_cast<off_t>(part.offset);
      n = ::sendfile(sock, part.file->get(), &offset, static_cast<size_t>(std::min<uint64_t>(part.length, room)));
      if (n == 0) return {Progress::Failed, total};  // the file is shorter than its span
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {Progress::Pending, total};
      return {Progress::Failed, total};
    }
    const auto sent = static_cast<size_t>(n);
    total += sent;
    if (!part.file) {
      sent_ += sent;
      if (sent_ < part.bytes.size()) continue;
      // held_ shrinks only once a string part is fully sent and about to be popped.
      held_ -= part.bytes.capacity();
      sent_ = 0;
    } else {
      part.offset += sent;
      part.length -= sent;
      if (part.length > 0) continue;
    }
    parts_.pop_front();
  }
  return {Progress::Done, total};
}

void OutgoingReply::clear() {
  parts_.clear();
  sent_ = 0;
  held_ = 0;
}

}  // namespace tavrin::portal
