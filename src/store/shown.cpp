#include "store/shown.h"

#include <algorithm>

#include "common/console.h"
#include "store/sanitize.h"

namespace tavrin::store {

std::string shown_name(std::string_view text) { return console::printable(redact_secrets(text)); }

std::string shown_line(std::string_view text) { return console::one_line(redact_secrets(text)); }

std::string shown_prose(std::string_view text) {
  return console::printable(redact_secrets(text), /*keep_lines=*/true);
}

std::string fenced(std::string_view text) {
  size_t longest = 0;
  for (size_t i = text.find('`'); i != std::string_view::npos; i = text.find('`', i)) {
    const size_t end = std::min(text.find_first_not_of('`', i), text.size());
    longest = std::max(longest, end - i);
    i = end;
  }
  const std::string fence(std::max<size_t>(3, longest + 1), '`');
  std::string out;
  out.reserve(text.size() + 2 * fence.size() + 2);
  out += fence;
  out += '\n';
  out += text;
  out += '\n';
  out += fence;
  return out;
}

}  // namespace tavrin::store
