/*
 * Finds where a request head ends and reads its request line and header fields the way the
 * server's parser does. RequestHeadScanner carries a byte count and a partial-match counter across
 * feed calls until reset. read_head_fields then turns the whole head into views, so the head's
 * bytes must outlive the HeadFields built from them.
 */
#include "portal/request_head.h"

namespace tavrin::portal {

namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Header names compare with ASCII letters case-insensitive; every other byte must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

HeadState RequestHeadScanner::feed(std::string_view bytes) {
  for (char c : bytes) {
    // Once the state is Whole or TooLong, no more bytes are counted, so size() stays the head's
    // length.
    if (state_ != HeadState::Partial) break;
    // A byte is counted before it is matched, so a head ending exactly at the limit is Whole, and
    // only the byte past it makes TooLong.
    if (++seen_ > limit_) {
      state_ = HeadState::TooLong;
      break;
    }
    // The last bytes against "\n\r\n": a "\n" always starts a match afresh.
    if (c == '\n') {
      // For "\r\n\r\n": "\r" leaves 0, "\n" gives 1, "\r" gives 2, and the last "\n" finds 2 and
      // ends the head.
      if (matched_ == 2) state_ = HeadState::Whole;
      matched_ = 1;
    } else {
      matched_ = (c == '\r' && matched_ == 1) ? 2 : 0;
    }
  }
  return state_;
}

void RequestHeadScanner::reset() {
  // Clearing all three fields together is needed, or a leftover match could end the next head
  // early.
  seen_ = 0;
  matched_ = 0;
  state_ = HeadState::Partial;
}

std::vector<std::string_view> HeadFields::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const auto& [field, value] : fields)
    if (same_name(field, name)) found.push_back(value);
  return found;
}

std::string_view HeadFields::value(std::string_view name) const {
  for (const auto& [field, value] : fields)
    if (same_name(field, name)) return value;
  return {};
}

HeadFields read_head_fields(std::string_view head) {
  HeadFields read;
  size_t nl = head.find('\n');
  // With no newline at all, npos makes the whole text the request line.
  std::string_view request_line = head.substr(0, nl);
  if (request_line.ends_with('\r')) request_line.remove_suffix(1);
  size_t space = request_line.find(' ');
  // Without a space the method is the whole line and the target stays empty.
  read.method = request_line.substr(0, space);
  if (space != std::string_view::npos) {
    std::string_view rest = request_line.substr(space + 1);
    read.target = rest.substr(0, rest.find(' '));
  }
  while (nl != std::string_view::npos) {
    size_t start = nl + 1;
    nl = head.find('\n', start);
    // A last line that has no "\n" is never read.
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
    // The name keeps any blanks before the colon, exactly as sent.
    read.fields.emplace_back(line.substr(0, colon), value);
  }
  return read;
}

}  // namespace tavrin::portal
