#include "portal/request_body.h"

#include <optional>

#include "common/utf8.h"

namespace tavrin::portal {

namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// A plain decimal number, capped just past `cap` so that no length overflows; none
// for anything else (a sign, a space inside, an empty value).
std::optional<size_t> decimal_up_to(std::string_view text, size_t cap) {
  if (text.empty()) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value <= cap) value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value;
}

}  // namespace

BodyFrame frame_body(std::string_view head, size_t max_body_bytes) {
  bool coded = false;  // any Transfer-Encoding
  std::optional<std::string_view> length;
  bool lengths_differ = false;
  BodyFrame frame;

  size_t nl = head.find('\n');  // the request line is no header
  while (nl != std::string_view::npos) {
    size_t start = nl + 1;
    nl = head.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string_view line = head.substr(start, nl - start);
    if (!line.ends_with('\r')) continue;  // skipped by the parser too
    line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    while (!line.empty() && is_space_or_tab(line.back())) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && is_space_or_tab(value.front())) value.remove_prefix(1);
    if (value.empty()) continue;
    std::string name = to_lower_ascii(line.substr(0, colon));
    if (name == "transfer-encoding") {
      coded = true;
    } else if (name == "content-length") {
      if (length && *length != value) lengths_differ = true;
      length = value;
    } else if (name == "expect") {
      frame.expects_continue = to_lower_ascii(value) == "100-continue";
    }
  }

  if (!coded && !length) return frame;
  std::optional<size_t> bytes;
  if (length && !coded && !lengths_differ) bytes = decimal_up_to(*length, max_body_bytes);
  if (!bytes || *bytes > max_body_bytes) {
    frame.kind = BodyFrame::Kind::Unread;
  } else if (*bytes > 0) {
    frame.kind = BodyFrame::Kind::Read;
    frame.length = *bytes;
  }
  return frame;
}

}  // namespace tavrin::portal
