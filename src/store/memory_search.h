// Full-text search over a local index's memory units, shared by the MCP tool
// `search_symbols` and the `search` command (its command line and its shell).
//
// Both ask for the same thing: the units whose `memory_fts` row matches the query,
// best match first (FTS5's `rank`, ascending), at most `limit` of them, each with an
// excerpt of its content (column 1) with the matched terms between "[" and "]" and
// "..." where text is left out. Written plainly that is one statement:
//
//   SELECT m.unit_type, m.file_path, m.symbol_name, m.semantic_intent,
//          snippet(memory_fts, 1, '[', ']', '...', N)
//   FROM memory_fts JOIN memory_units m ON memory_fts.id = m.id
//   WHERE memory_fts MATCH ?1 ORDER BY rank LIMIT ?2
//
// It is run in two steps with the same rows in the same order: an inner query ranks
// the matches and keeps the page's rowids (MATCH ... ORDER BY rank LIMIT, nothing
// else read per match), then each hit of the page is read with its excerpt. The
// excerpts and the unit columns are so made for the page only, however many units
// match a common word.
//
// The query text goes to MATCH unchanged (FTS5 query syntax); a text FTS5 rejects
// fails the search with SQLite's message. Bounds on the query are the caller's
// (store/query_bounds.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/database.h"

namespace tavrin::store {

struct MemoryHit {
  std::string unit_type;
  std::optional<std::string> file_path;
  std::optional<std::string> symbol_name;
  std::optional<std::string> semantic_intent;
  std::optional<std::string> snippet;

  bool operator==(const MemoryHit&) const = default;
};

// The best `limit` matches (a negative limit: all of them), with excerpts of at
// most `snippet_tokens` tokens.
Result<std::vector<MemoryHit>> search_memory(Connection& conn, std::string_view query,
                                             int64_t limit, int snippet_tokens);

// Whether FTS5 accepts `query` as a query of `memory_fts` (its syntax and column
// names), judged on an empty table of the same columns in the connection's temp
// schema, so that the answer never depends on the index's data or locks. Fails
// only when that check itself cannot run.
Result<bool> is_valid_memory_query(Connection& conn, std::string_view query);

}  // namespace tavrin::store
