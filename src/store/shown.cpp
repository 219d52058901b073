#include "store/shown.h"

#include "common/console.h"
#include "store/sanitize.h"

namespace tavrin::store {

std::string shown_name(std::string_view text) { return console::printable(redact_secrets(text)); }

std::string shown_line(std::string_view text) { return console::one_line(redact_secrets(text)); }

std::string shown_prose(std::string_view text) {
  return console::printable(redact_secrets(text), /*keep_line_feeds=*/true);
}

}  // namespace tavrin::store
