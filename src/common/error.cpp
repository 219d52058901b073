/*
 * Renders an Error's chain of messages as text: the operating system's wording of an error number,
 * the chain joined on one line, and the multi-line report a failed command prints.
 */
#include "common/error.h"

#include <cstring>

namespace tavrin {

Error Error::from_errno(int err) {
  return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

Error Error::from_error_code(const std::error_code& ec) {
  // Only these categories carry errno numbers, so only they get the "(os error N)" wording.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return from_errno(ec.value());
  return Error(ec.message());
}

std::string Error::full() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

namespace {
// Indents every line after the first of a multi-line message.
std::string indent_continuation(const std::string& text, const std::string& pad) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}
}  // namespace

std::string Error::report() const {
  return report([](std::string_view text) { return std::string(text); });
}

std::string Error::report(Shown shown) const {
  std::string out = "Error: " + shown_at(0, shown) + "\n";
  if (chain_.size() == 1) return out;
  out += "\nCaused by:\n";
  // A single cause is indented four spaces without a number. With more causes, each is numbered
  // from 0, right-aligned in five columns ("    0: "), and its continuation lines get seven spaces
  // so they sit under its text.
  if (chain_.size() == 2) {
    out += "    " + indent_continuation(shown_at(1, shown), "    ") + "\n";
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i)
    out += fmt::format("{:>5}: {}\n", i - 1, indent_continuation(shown_at(i, shown), "       "));
  return out;
}

}  // namespace tavrin
