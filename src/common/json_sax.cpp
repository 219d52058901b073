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

std::string describe_string(std::string_view text) {
  const bool cut = text.size() > kExcerptBytes;
  std::string quoted = nlohmann::json(std::string(cut ? truncate_bytes(text, kExcerptBytes) : text))
                           .dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  if (cut) quoted.insert(quoted.size() - 1, "...");
  return "string " + quoted;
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
  // read: '...'", "number overflow parsing '...'"), and the token can be most of the
  // text (an unclosed string, a number of two million digits); a short start of it
  // says as much.
  if (last_token.size() > kExcerptBytes) {
    const std::string shortened = excerpt(last_token);
    for (size_t at = error_.find(last_token); at != std::string::npos;
         at = error_.find(last_token, at + shortened.size()))
      error_.replace(at, last_token.size(), shortened);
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
