#include "store/echo.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/console.h"
#include "common/excerpt.h"
#include "store/sanitize.h"

namespace tavrin::store {

namespace {

constexpr char kEsc = '\x1b';

// Where the escape sequence that starts at text[at] (an ESC) ends: past the final
// byte of a control sequence (ESC [, parameters, intermediates, final byte), else
// past the one byte after the ESC.
size_t escape_sequence_end(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i < text.size() && text[i] == '[') {
    ++i;
    while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x3F) ++i;
    return i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E ? i + 1 : i;
  }
  return std::min(i + 1, text.size());
}

std::string masked_echo(std::string_view text) {
  std::string whole = redact_secrets(text);
  if (whole.find(kEsc) == std::string::npos) return whole;
  std::string out;
  out.reserve(whole.size());
  std::string_view rest = whole;
  for (size_t esc = rest.find(kEsc); esc != std::string_view::npos; esc = rest.find(kEsc)) {
    out += redact_secrets(rest.substr(0, esc));
    const size_t end = escape_sequence_end(rest, esc);
    out += rest.substr(esc, end - esc);
    rest.remove_prefix(end);
  }
  out += redact_secrets(rest);
  return out;
}

// The start of the text an excerpt is quoted from (common/excerpt.h).
std::string_view window(std::string_view text) { return truncate_bytes(text, kExcerptWindowBytes); }

}  // namespace

std::string shown_echo(std::string_view text) { return console::one_line(masked_echo(text)); }

std::string shown_excerpt(std::string_view text) { return excerpt(shown_echo(window(text))); }

std::string shown_quoted(std::string_view text) {
  const std::string shown = shown_echo(window(text));
  const bool cut = shown.size() > kExcerptBytes;
  // A shown text is valid UTF-8 without control characters: quoting escapes only
  // quotes and backslashes.
  const std::string_view kept = cut ? truncate_bytes(shown, kExcerptBytes) : shown;
  std::string quoted = nlohmann::json(std::string(kept)).dump(-1, ' ', /*ensure_ascii=*/false);
  if (cut) quoted.insert(quoted.size() - 1, "...");
  return quoted;
}

}  // namespace tavrin::store
