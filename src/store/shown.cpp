#include "store/shown.h"

#include "common/console.h"
#include "store/sanitize.h"

namespace tavrin::store {

std::string shown_name(std::string_view text) { return console::printable(redact_secrets(text)); }

std::string shown_line(std::string_view text) { return console::one_line(redact_secrets(text)); }

namespace {

constexpr size_t kTabStop = 4;

// Tabs as spaces up to the next stop, columns counted in characters from the
// line's start: indented code keeps its shape without a control character.
std::string tabs_expanded(std::string text) {
  if (text.find('\t') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t column = 0;
  for (char c : text) {
    if (c == '\t') {
      const size_t width = kTabStop - column % kTabStop;
      out.append(width, ' ');
      column += width;
      continue;
    }
    out += c;
    if (c == '\n') column = 0;
    else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;  // a character's first byte
  }
  return out;
}

}  // namespace

std::string shown_prose(std::string_view text) {
  return console::printable(tabs_expanded(redact_secrets(text)), /*keep_line_feeds=*/true);
}

}  // namespace tavrin::store
