#include "store/masked_cut.h"

#include <algorithm>
#include <iterator>

#include "common/utf8.h"
#include "store/sanitize.h"

namespace tavrin::store {

namespace {

// Own texts longer than this many times the cut are not masked on their own: the
// masked text from their start is cut instead.
constexpr size_t kOwnTextCuts = 4;

}  // namespace

std::string masked(std::string_view text, Extent extent) {
  std::string out = redact_secrets(text);
  if (extent == Extent::Window) {
    // A BEGIN line the mask left has no END line after it in the window.
    if (const size_t begin = private_key_begin(out); begin != std::string::npos) {
      out.resize(begin);
      out += kKeyBlockMarker;
    }
  }
  return out;
}

std::string masked_prefix(std::string_view text, size_t max_bytes, Extent extent) {
  std::string out = masked(text, extent);
  out.resize(truncate_bytes(out, max_bytes).size());
  return out;
}

std::string masked_prefix_chars(std::string_view text, size_t max_chars, Extent extent) {
  std::string out = masked(text, extent);
  out.resize(truncate_chars(out, max_chars).size());
  return out;
}

MaskedText::MaskedText(std::string_view text, Extent extent, bool lossy)
    : original_(text),
      lossy_(lossy),
      masked_(lossy ? masked(lossy_utf8(text), extent) : masked(text, extent)),
      budget_(3 * text.size() + 65536) {}

std::string MaskedText::masked_piece(std::string_view piece) const {
  return lossy_ ? redact_secrets(lossy_utf8(piece)) : redact_secrets(piece);
}

bool MaskedText::place(size_t from) {
  if (from == original_at_) return true;
  if (from < original_at_ || from > original_.size()) return false;
  const size_t length = from - original_at_;
  if (length > budget_) {
    budget_ = 0;
    return false;
  }
  budget_ -= length;
  const std::string piece = masked_piece(original_.substr(original_at_, length));
  if (masked_.compare(masked_at_, piece.size(), piece) != 0) return false;
  original_at_ = from;
  masked_at_ += piece.size();
  return true;
}

std::string MaskedText::cut(size_t from, size_t to, size_t max_bytes) {
  if (place(from)) {
    to = std::clamp(to, from, original_.size());
    const size_t length = to - from;
    if (length <= kOwnTextCuts * max_bytes && length <= budget_) {
      budget_ -= length;
      std::string own = masked_piece(original_.substr(from, length));
      if (masked_.compare(masked_at_, own.size(), own) == 0) {
        own.resize(truncate_bytes(own, max_bytes).size());
        return own;
      }
    }
  }
  // Past an own text not found as it is, or a start not found (then a little before
  // it, where the texts were last known to agree): the masked text from there.
  return std::string(truncate_bytes(std::string_view(masked_).substr(masked_at_), max_bytes));
}

MaskedRows::MaskedRows(std::string_view text, bool lossy) {
  const std::string decoded = lossy ? lossy_utf8(text) : std::string();
  const std::string_view input = lossy ? std::string_view(decoded) : text;
  masked_ = redact_secrets(input);
  // As many line feeds as before (the text unchanged, as most are): no block took one,
  // and every row stays where it was.
  const auto feeds = [](std::string_view t) { return std::count(t.begin(), t.end(), '\n'); };
  if (masked_ == input || feeds(masked_) == feeds(input)) return;
  size_t row = 0, at = 0, joined_above = 0;
  for (const KeyBlock& block : private_key_blocks(input)) {
    row += static_cast<size_t>(feeds(input.substr(at, block.from - at)));
    const auto joined = static_cast<size_t>(feeds(input.substr(block.from, block.to - block.from)));
    if (joined > 0) {
      blocks_.push_back({row, joined, joined_above});
      joined_above += joined;
    }
    row += joined;
    at = block.to;
  }
}

size_t MaskedRows::row(size_t row) const {
  // The last block that begins above the row.
  auto after = std::partition_point(blocks_.begin(), blocks_.end(),
                                    [&](const JoinedRows& b) { return b.first < row; });
  if (after == blocks_.begin()) return row;
  const JoinedRows& block = *std::prev(after);
  if (row <= block.first + block.joined) return block.first - block.joined_above;
  return row - block.joined_above - block.joined;
}

}  // namespace tavrin::store
