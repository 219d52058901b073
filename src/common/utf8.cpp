/*
 * UTF-8 checking, repair, decoding and cutting over std::string_view. valid_sequence accepts only
 * well-formed sequences (no overlong forms, no surrogates, nothing above U+10FFFF), and
 * is_valid_utf8 and lossy_utf8 build on it; lossy_utf8 uses invalid_run to decide how many bytes
 * one U+FFFD replaces. decode_utf8 and the truncating, counting and trimming helpers expect valid
 * input and look only at lead and continuation bits. Utf8Validator keeps the bytes of a sequence
 * cut at a chunk boundary between feed() calls and stops checking once anything was invalid.
 */
#include "common/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavrin {

namespace {

// Length of the valid sequence at s[pos], or 0 when it is not valid.
size_t valid_sequence(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  // Bounds are checked before the byte is read, so a sequence cut short by the end of the text
  // counts as invalid.
  auto cont = [&](size_t i) { return pos + i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out: they could only encode ASCII in an overlong form.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    // E0 followed by less than A0 would encode a value under U+0800; ED followed by A0 to BF would
    // encode U+D800 to U+DFFF.
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 below 90 is overlong (under U+10000) and F4 above 8F goes past U+10FFFF; leads F5 and up
    // fall through to 0.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Length of the maximal invalid prefix to replace by one U+FFFD (WHATWG rule).
size_t invalid_run(std::string_view s, size_t pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Example "E2 82 41": E2 needs two more, 82 fits, 41 stops the loop at i = 2, so E2 82 become
  // one U+FFFD and 41 is kept as ASCII. Only the second byte has a narrowed range, hence the reset
  // to 80..BF.
  size_t i = 1;
  for (; i <= need && pos + i < s.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(s[pos + i]);
    if (d < lo || d > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Source text is mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // Any byte with its high bit set ends the fast path, and the byte-wise check takes over from
      // that word.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    size_t n = valid_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_run(s, i);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Example: U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t decode_utf8(std::string_view s, size_t pos, char32_t& out) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut by the end is clipped to the bytes that remain and decoded partially, never
  // read past the end.
  if (pos + n > s.size()) n = s.size() - pos;
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < n; ++i) v = (v << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  out = v;
  return n;
}

static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view truncate_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // Each round takes one lead byte and its continuation bytes: n = 2 on "héllo" gives "hé", three
  // bytes.
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && is_continuation(s[i])) ++i;
  }
  return s.substr(0, i);
}

std::string_view truncate_bytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && is_continuation(s[n])) --n;
  return s.substr(0, n);
}

size_t count_chars(std::string_view s) {
  size_t count = 0;
  for (char c : s)
    if (!is_continuation(c)) ++count;
  return count;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start_unicode(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    size_t n = decode_utf8(s, i, c);
    if (!is_unicode_whitespace(c)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end_unicode(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && is_continuation(s[start])) --start;
    char32_t c;
    decode_utf8(s, start, c);
    if (!is_unicode_whitespace(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) { return trim_end_unicode(trim_start_unicode(s)); }

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void Utf8Validator::feed(std::string_view chunk) {
  if (!valid_) return;
  if (pending_len_ > 0) {
    // Complete the sequence that the previous piece ended inside.
    unsigned char lead = static_cast<unsigned char>(pending_[0]);
    // The length comes from the stored lead byte; only the missing bytes are taken, so a piece
    // shorter than that leaves the sequence pending.
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    size_t take = std::min(need - pending_len_, chunk.size());
    std::memcpy(pending_ + pending_len_, chunk.data(), take);
    pending_len_ += take;
    chunk.remove_prefix(take);
    if (pending_len_ < need) return;
    // The completed sequence is checked on its own; the rest of the chunk continues after the
    // bytes taken.
    valid_ = is_valid_utf8(std::string_view(pending_, pending_len_));
    pending_len_ = 0;
    if (!valid_) return;
  }
  // Hold back a lead byte near the end whose sequence runs into the next piece.
  size_t keep = 0;
  // A chunk ending "E2 82": 82 is a continuation byte, E2 at back 2 starts a three-byte sequence,
  // so keep becomes 2. A complete final sequence or an ASCII byte ends the scan with keep 0.
  for (size_t back = 1; back <= 3 && back <= chunk.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(chunk[chunk.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    if (c >= 0xC0) {
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (len > back) keep = back;
    }
    break;
  }
  // The held bytes are not checked yet; valid() stays false until a later feed() completes them,
  // so text ending mid-sequence is never valid.
  valid_ = is_valid_utf8(chunk.substr(0, chunk.size() - keep));
  std::memcpy(pending_, chunk.data() + chunk.size() - keep, keep);
  pending_len_ = keep;
}

}  // namespace tavrin
