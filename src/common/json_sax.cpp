#include "common/json_sax.h"

#include <algorithm>
#include <optional>

#include "common/excerpt.h"
#include "common/utf8.h"

namespace tavrin::json_sax {

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

LineColumn line_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  LineColumn at{1, 0};
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  at.column = offset - line_start;
  return at;
}

namespace {

// The code unit of a "\uXXXX" escape at s[at], if there is a whole one.
std::optional<char32_t> unit_at(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = s[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') unit |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') unit |= static_cast<char32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') unit |= static_cast<char32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return unit;
}

}  // namespace

std::string json_unescaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[i + 1];
    const char* simple = nullptr;
    switch (c) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      default: break;
    }
    if (simple) {
      out += simple;
      ++i;
      continue;
    }
    std::optional<char32_t> unit = unit_at(s, i);
    if (!unit) {
      out += s[i];
      continue;
    }
    char32_t scalar = *unit;
    size_t used = 6;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      std::optional<char32_t> low = unit_at(s, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        scalar = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        used = 12;
      } else {
        scalar = 0xFFFD;
      }
    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      scalar = 0xFFFD;
    }
    append_utf8(out, scalar);
    i += used - 1;
  }
  return out;
}

bool StrictHandler::parse_error(std::size_t, const std::string& last_token,
                                const nlohmann::detail::exception& ex) {
  if (!error_.empty()) return false;
  error_ = ex.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (error_.starts_with('[')) {
    if (auto close = error_.find("] "); close != std::string::npos) error_.erase(0, close + 2);
  }
  // The library quotes the whole token it stopped in, whatever its wording ("last
  // read: '...'", "number overflow parsing '...'"), as the caller wrote it: escaped,
  // and possibly most of the text (an unclosed string, a number of two million
  // digits). The echo is given it decoded, so that the mask sees a value between its
  // own quotes, and longer than the window an excerpt is quoted from when the token is:
  // the echo then masks its window as a text that goes on. An escape decodes to one
  // byte at least for every six it takes.
  if (!last_token.empty()) {
    constexpr size_t kDecoded = 6 * (kExcerptWindowBytes + 1);
    const std::string shown =
        echo_(json_unescaped(std::string_view(last_token).substr(0, kDecoded)));
    for (size_t at = error_.find(last_token); at != std::string::npos;
         at = error_.find(last_token, at + shown.size()))
      error_.replace(at, last_token.size(), shown);
  }
  return false;
}

bool StrictHandler::fail_at(std::string what) {
  error_ = std::move(what);
  error_offset_ = consumed_;
  return false;
}

bool StrictHandler::enter() {
  if (++depth_ > kMaxDepth) return fail_at("recursion limit exceeded");
  return true;
}

}  // namespace tavrin::json_sax
