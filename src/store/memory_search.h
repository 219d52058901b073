// Full-text search over a local index's memory units, shared by the MCP tool
// `search_symbols` and the `search` command (its command line and its shell).
//
// Both ask for the same thing: the units whose `memory_fts` row matches the query,
// best match first (FTS5's `rank`, ascending), at most `limit` of them, each with an
// excerpt of its content (column 1) with the matched terms between "[" and "]" and
// "..." where text is left out (kMemorySearch below).
//
// `memory_fts` is an external-content table over `memory_units` (content_rowid
// 'rowid'): its `id` is read from the unit of the same rowid, so the join on rowid
// pairs every match with the very unit the join on `id` would (ids are unique), and
// a page of results costs one rowid lookup a match instead of reading the unit's id
// and then searching the key index for it.
//
// The excerpt is masked first and highlighted after (highlighted_excerpt below):
// FTS5 marks the matched terms with control characters, the excerpt without them
// is masked, and only then are the marks put back as "[" and "]", so that a
// highlight can neither split a secret the mask would have known (a unit stored
// by an older version may hold one) nor a mask's own marker.
//
// FTS5 takes the ORDER BY rank itself (its query plan shows no sort of SQLite's):
// it ranks the matches and hands them over best first, so the join and the excerpt
// are made for the rows of the page only, and the statement stops at LIMIT however
// many units match a common word. Ranking itself costs about a microsecond per
// matching unit. Ties in rank come in rowid order.
//
// A query text FTS5 accepts goes to MATCH unchanged (FTS5 query syntax); a text it
// rejects is searched as its terms instead (store/fts_query.h), never failed. The
// text is tried as it is first: FTS5 reads the expression before it reads the
// index, so a rejected text costs one failed parse and a check on an empty table,
// and an accepted one nothing more. Bounds on the query are the caller's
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

// ?1 the MATCH text, ?2 the number of results, ?3 the excerpt's tokens.
inline constexpr char kMemorySearch[] =
    "SELECT m.unit_type, m.file_path, m.symbol_name, m.semantic_intent, "
    "snippet(memory_fts, 1, char(2), char(3), '...', ?3), rank "
    "FROM memory_fts JOIN memory_units m ON m.rowid = memory_fts.rowid "
    "WHERE memory_fts MATCH ?1 ORDER BY rank LIMIT ?2";

struct MemoryHit {
  std::string unit_type;
  std::optional<std::string> file_path;
  std::optional<std::string> symbol_name;
  std::optional<std::string> semantic_intent;
  std::optional<std::string> snippet;
  // FTS5's rank (lower is better), for merging the hits of several indexes.
  double rank = 0;

  bool operator==(const MemoryHit&) const = default;
};

// The best `limit` matches (a negative limit: all of them), with excerpts of at
// most `snippet_tokens` tokens. Fails only for reasons other than the query's
// syntax (a busy or unreadable index, an interrupted statement).
Result<std::vector<MemoryHit>> search_memory(Connection& conn, std::string_view query,
                                             int64_t limit, int snippet_tokens);

// The marks FTS5 puts around a matched term of an excerpt.
inline constexpr char kHighlightOpen = '\x02';
inline constexpr char kHighlightClose = '\x03';

// An excerpt marked with kHighlightOpen/kHighlightClose as it is shown: the text
// without the marks masked (store/sanitize.h), then each highlight put back as
// "[" and "]" where the mask left its text as it was and outside every marker
// ("[SECRET_REDACTED]", "[USER]"); a highlight in or across masked text is left
// out. A mark without its partner is dropped.
std::string highlighted_excerpt(std::string_view marked);

// Whether FTS5 accepts `query` as a query of `memory_fts` (its syntax and column
// names), judged on an empty table of the same columns in the connection's temp
// schema, so that the answer never depends on the index's data or locks. Fails
// only when that check itself cannot run.
Result<bool> is_valid_memory_query(Connection& conn, std::string_view query);

}  // namespace tavrin::store
