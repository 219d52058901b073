#include "common/json_sax.h"

#include <algorithm>

#include "common/excerpt.h"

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

bool StrictHandler::parse_error(std::size_t, const std::string& last_token,
                                const nlohmann::detail::exception& ex) {
  if (!error_.empty()) return false;
  error_ = ex.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (error_.starts_with('[')) {
    if (auto close = error_.find("] "); close != std::string::npos) error_.erase(0, close + 2);
  }
  // The library quotes the whole token it stopped in, which can be most of the text
  // (an unclosed string); a short start of it says as much.
  constexpr std::string_view kLastRead = "; last read: '";
  if (last_token.size() > kExcerptBytes) {
    size_t at = error_.find(kLastRead);
    if (at != std::string::npos &&
        error_.compare(at + kLastRead.size(), last_token.size(), last_token) == 0)
      error_.replace(at + kLastRead.size(), last_token.size(), excerpt(last_token));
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
