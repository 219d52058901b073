// The query records of the portal's routes, read from a form-encoded query string:
// "&" between pairs, "=" between key and value (the first one), "+" for a space and
// percent-escapes decoded. An escape that is not "%" and two hexadecimal digits stays
// as written; decoded bytes that are not UTF-8 become U+FFFD. Keys a record does not
// declare are ignored; a declared key given twice is an error.
//
// Errors name the field the way the framework's refusal quotes it:
//   missing field `email`        duplicate field `q`
//   invalid value for field `limit`: invalid digit found in string
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavrin::portal {

// Percent-decodes `text` to raw bytes; with `plus_as_space` "+" becomes " ".
std::string percent_decode(std::string_view text, bool plus_as_space);

// The decoded pairs of a form-encoded text, in order; empty pieces are skipped and a
// piece without "=" is a key with an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

// `q` and `limit`, shared by the memory search and the audit list; each route has
// its own defaults.
struct SearchQuery {
  std::optional<std::string> q;
  std::optional<uint32_t> limit;
};
Result<SearchQuery> read_search_query(std::string_view query);

struct SsoCheckQuery {
  std::string email;
};
Result<SsoCheckQuery> read_sso_check_query(std::string_view query);

// An unsigned 32-bit integer: decimal digits with an optional leading "+".
Result<uint32_t> parse_u32(std::string_view text);

}  // namespace tavrin::portal
