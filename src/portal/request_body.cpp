#include "portal/request_body.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/utf8.h"

namespace tavrin::portal {

namespace {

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

BodyFrame frame_body(const HeadFields& head, size_t max_body_bytes) {
  BodyFrame frame;
  for (std::string_view expect : head.values("Expect"))
    frame.expects_continue = to_lower_ascii(expect) == "100-continue";

  const bool coded = !head.values("Transfer-Encoding").empty();
  const std::vector<std::string_view> lengths = head.values("Content-Length");
  if (!coded && lengths.empty()) return frame;
  const bool lengths_differ =
      std::any_of(lengths.begin(), lengths.end(), [&](std::string_view l) { return l != lengths.front(); });
  std::optional<size_t> bytes;
  if (!lengths.empty() && !coded && !lengths_differ) bytes = decimal_up_to(lengths.front(), max_body_bytes);
  if (!bytes || *bytes > max_body_bytes) {
    frame.kind = BodyFrame::Kind::Unread;
  } else if (*bytes > 0) {
    frame.kind = BodyFrame::Kind::Read;
    frame.length = *bytes;
  }
  return frame;
}

}  // namespace tavrin::portal
