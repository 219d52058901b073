/*
 * Reads the portal's query strings into typed records. parse_form splits the text into decoded key
 * and value pairs. Each read_* function walks those pairs and keeps only its own keys through
 * take_once, so a repeated key is refused. It then checks or converts what it kept; parse_u32
 * turns a limit into a number.
 */
#include "portal/query_string.h"

#include "common/utf8.h"

namespace tavrin::portal {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form keys and values decode "+" as a space, and the decoded bytes are made UTF-8, with invalid
// sequences replaced.
std::string decoded_text(std::string_view raw) { return lossy_utf8(percent_decode(raw, true)); }

// Takes the one value of `key`, refusing a second one.
Result<void> take_once(std::optional<std::string>& slot, std::string_view key, std::string value) {
  // The first value stays in the slot, and any later one is an error.
  if (slot) return fail("duplicate field `{}`", key);
  slot = std::move(value);
  return {};
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two characters after the "%". A "%" too near the end, or one followed by
    // non-hex characters, is copied as is: "%4" stays "%4" while "%41" becomes "A".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // The "<=" lets the piece after the last "&" be read. An empty text gives one empty piece, which
  // is skipped, so the result is empty.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decoded_text(piece), "");
      } else {
        pairs.emplace_back(decoded_text(piece.substr(0, eq)), decoded_text(piece.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return pairs;
}

Result<uint32_t> parse_u32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The original text is tested for emptiness, so "" and a lone "+" fail with different messages.
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (digits.empty()) return fail("invalid digit found in string");
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // The value is checked after each digit in 64 bits, so "4294967296" fails at its last digit
    // without overflowing.
    if (value > UINT32_MAX) return fail("number too large to fit in target type");
  }
  return static_cast<uint32_t>(value);
}

Result<SearchQuery> read_search_query(std::string_view query) {
  std::optional<std::string> q, limit;
  for (auto& [key, value] : parse_form(query)) {
    if (key == "q") TRY_VOID(take_once(q, key, std::move(value)));
    else if (key == "limit") TRY_VOID(take_once(limit, key, std::move(value)));
  }
  SearchQuery out{std::move(q), std::nullopt};
  // The limit is parsed only after every pair is taken, so a duplicate key is reported before a
  // bad number.
  if (limit) {
    auto n = parse_u32(*limit);
    if (!n) return fail("invalid value for field `limit`: {}", n.error().message());
    out.limit = *n;
  }
  return out;
}

Result<SsoCheckQuery> read_sso_check_query(std::string_view query) {
  std::optional<std::string> email;
  for (auto& [key, value] : parse_form(query)) {
    if (key == "email") TRY_VOID(take_once(email, key, std::move(value)));
  }
  // The email value may be empty ("email=" or "email"), but it must be present.
  if (!email) return fail("missing field `email`");
  return SsoCheckQuery{std::move(*email)};
}

}  // namespace tavrin::portal
