#include "store/echo.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/excerpt.h"

namespace tavrin::store {

namespace {

// The text shown on one line, from the start of the text an excerpt is quoted from
// (common/excerpt.h): masked as a window when the text goes on past it.
std::string shown_window(std::string_view text) {
  const std::string_view window = truncate_bytes(text, kExcerptWindowBytes);
  return shown_line(window, window.size() < text.size() ? Extent::Window : Extent::Whole);
}

}  // namespace

std::string shown_excerpt(std::string_view text) { return excerpt(shown_window(text)); }

std::string shown_quoted(std::string_view text) {
  const std::string shown = shown_window(text);
  const bool cut = shown.size() > kExcerptBytes;
  // A shown text is valid UTF-8 without control characters: quoting escapes only
  // quotes and backslashes.
  const std::string_view kept = cut ? truncate_bytes(shown, kExcerptBytes) : shown;
  std::string quoted = nlohmann::json(std::string(kept)).dump(-1, ' ', /*ensure_ascii=*/false);
  if (cut) quoted.insert(quoted.size() - 1, "...");
  return quoted;
}

}  // namespace tavrin::store
