#include "store/query_bounds.h"

namespace tavrin::store {

namespace {

bool is_term_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

}  // namespace

size_t count_query_terms(std::string_view query) {
  size_t terms = 0;
  bool in_term = false;
  for (unsigned char c : query) {
    bool term_byte = is_term_byte(c);
    if (term_byte && !in_term) ++terms;
    in_term = term_byte;
  }
  return terms;
}

Result<void> check_query_size(std::string_view query) {
  if (query.size() > kMaxQueryBytes)
    return fail("Query too long: {} bytes (limit {})", query.size(), kMaxQueryBytes);
  if (size_t terms = count_query_terms(query); terms > kMaxQueryTerms)
    return fail("Query has too many terms: {} (limit {})", terms, kMaxQueryTerms);
  return {};
}

Error query_budget_error(std::chrono::milliseconds budget) {
  return Error::format("Query took longer than its time budget of {} ms", budget.count());
}

}  // namespace tavrin::store
