#include "store/masked_cut.h"

#include <re2/re2.h>

#include <algorithm>

#include "common/utf8.h"
#include "store/sanitize.h"

namespace tavrin::store {

namespace {

// A private-key armour's BEGIN line as far as a window may hold it: every header form
// ("RSA", "ENCRYPTED", none), in any letter case.
constexpr const char* kKeyBlockBegin = "(?i)-----BEGIN[A-Z ]*PRIVATE KEY";
constexpr std::string_view kKeyBlockMarker = "[PRIVATE_KEY_REDACTED]";

// Own texts longer than this many times the cut are not masked on their own: the
// masked text from their start is cut instead.
constexpr size_t kOwnTextCuts = 4;

// Where the first key block the mask left open begins, or npos.
size_t open_key_block(std::string_view masked_text) {
  static const RE2 begin(kKeyBlockBegin);
  const re2::StringPiece text(masked_text.data(), masked_text.size());
  re2::StringPiece found;
  if (!begin.Match(text, 0, text.size(), RE2::UNANCHORED, &found, 1))
    return std::string_view::npos;
  return static_cast<size_t>(found.data() - masked_text.data());
}

}  // namespace

std::string masked(std::string_view text, Extent extent) {
  std::string out = redact_secrets(text);
  if (extent == Extent::Window) {
    if (const size_t begin = open_key_block(out); begin != std::string::npos) {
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

}  // namespace tavrin::store
