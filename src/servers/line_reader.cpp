#include "servers/line_reader.h"

#include <algorithm>
#include <utility>

namespace tavrin::servers {

void LineReader::feed(std::string_view bytes) {
  const size_t need = buffer_.size() + bytes.size();
  if (need > buffer_.capacity() && need > kKeptBufferBytes) {
    // Doubling would give a line of just over 8 MiB the room of 32; a line never
    // needs more than the limit and one read.
    std::string grown;
    grown.reserve(std::max(need, std::min(2 * buffer_.capacity(), max_line_ + kReadBufferBytes + 1)));
    grown.append(buffer_);
    buffer_ = std::move(grown);
  }
  buffer_.append(bytes);
}

std::optional<LineReader::Item> LineReader::next() {
  for (;;) {
    size_t nl = buffer_.find('\n', scanned_);
    if (nl == std::string::npos) {
      if (skipping_) {
        buffer_.clear();
        scanned_ = 0;
        return std::nullopt;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > max_line_) {
        // Refuse now rather than buffer a line of any length from the peer.
        std::string().swap(buffer_);
        scanned_ = 0;
        skipping_ = true;
        return Item{Kind::TooLong, {}};
      }
      return std::nullopt;
    }
    if (skipping_) {
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      skipping_ = false;
      continue;
    }
    if (nl > max_line_) {
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      return Item{Kind::TooLong, {}};
    }
    std::string line;
    if (buffer_.capacity() > kKeptBufferBytes) {
      // The room a long line needed goes with that line, not with the connection.
      std::string rest = buffer_.substr(nl + 1);
      buffer_.resize(nl);
      line = std::exchange(buffer_, std::move(rest));
    } else {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
    }
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Item{Kind::Line, std::move(line)};
  }
}

std::optional<LineReader::Item> LineReader::finish() {
  if (skipping_ || buffer_.empty()) return std::nullopt;
  Item item{Kind::Line, std::move(buffer_)};
  buffer_.clear();
  scanned_ = 0;
  return item;
}

}  // namespace tavrin::servers
