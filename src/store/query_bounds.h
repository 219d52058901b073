// Bounds on the work of one query whose text comes from outside: the searches of
// the MCP tools (search_symbols, get_symbol_info, query_master_brain) and of the
// `search` command.
//
// The cost of a full-text query grows with the square of its number of terms (a
// thousand terms OR-ed together ran for half a minute), and a prefix query on a
// large index merges long lists, so a query is bounded twice:
// - before it runs: at most kMaxQueryBytes bytes and kMaxQueryTerms terms, or a
//   clear error that names the limit;
// - while it runs: every statement gets kQueryTimeBudget, enforced by SQLite's
//   progress handler (StatementDeadline), so a heavy query ends with an error
//   instead of holding a server thread, also when its client has hung up.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "store/database.h"

namespace tavrin::store {

inline constexpr size_t kMaxQueryBytes = 1024;
inline constexpr size_t kMaxQueryTerms = 32;
inline constexpr std::chrono::milliseconds kQueryTimeBudget{2000};

// The terms of a query as the full-text tokenizer counts them: runs of ASCII
// letters and digits and of non-ASCII characters. Operators written as words
// (AND, OR, NOT, NEAR) count as terms too.
size_t count_query_terms(std::string_view query);

// Fails with "Query too long: {} bytes (limit 1024)" or "Query has too many terms:
// {} (limit 32)".
Result<void> check_query_size(std::string_view query);

// "Query took longer than its time budget of {} ms"
Error query_budget_error(std::chrono::milliseconds budget);

// Runs `work(conn)` (which gives a Result) for the query text `query`: the size is
// checked first, and every statement `work` runs on `conn` shares one deadline
// `budget` from now. A statement stopped by the deadline fails the whole call with
// query_budget_error; any other failure is passed on as it is.
template <typename F>
auto run_bounded_query(Connection& conn, std::string_view query, F&& work,
                       std::chrono::milliseconds budget = kQueryTimeBudget)
    -> std::invoke_result_t<F&, Connection&> {
  TRY_VOID(check_query_size(query));
  StatementDeadline deadline(conn, budget);
  auto result = work(conn);
  if (!result && deadline.expired()) return fail(query_budget_error(budget));
  return result;
}

}  // namespace tavrin::store
