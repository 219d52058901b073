#include "store/memory_search.h"

#include "store/fts_query.h"

namespace tavrin::store {

namespace {

Result<std::vector<MemoryHit>> match_memory(Connection& conn, std::string_view match,
                                            int64_t limit, int snippet_tokens) {
  auto rows = TRY(conn.query(
      "SELECT m.unit_type, m.file_path, m.symbol_name, m.semantic_intent, "
      "snippet(memory_fts, 1, '[', ']', '...', ?3), rank "
      "FROM memory_fts JOIN memory_units m ON memory_fts.id = m.id "
      "WHERE memory_fts MATCH ?1 ORDER BY rank LIMIT ?2",
      match, limit, snippet_tokens));
  std::vector<MemoryHit> hits;
  hits.reserve(rows.size());
  for (const Row& row : rows)
    hits.push_back(MemoryHit{row.text(0), row.optional_text(1), row.optional_text(2),
                             row.optional_text(3), row.optional_text(4), row.real(5)});
  return hits;
}

}  // namespace

Result<std::vector<MemoryHit>> search_memory(Connection& conn, std::string_view query,
                                             int64_t limit, int snippet_tokens) {
  auto hits = match_memory(conn, query, limit, snippet_tokens);
  if (hits) return hits;
  // Only a text FTS5 rejects is searched again; a failure of a valid query (a busy
  // index, a statement past its time budget) is the caller's to see, as is one of
  // the check itself.
  auto valid = is_valid_memory_query(conn, query);
  if (!valid || *valid) return hits;
  return match_memory(conn, fts5_terms_query(query), limit, snippet_tokens);
}

Result<bool> is_valid_memory_query(Connection& conn, std::string_view query) {
  TRY_VOID(conn.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.memory_query_check USING fts5("
      "id UNINDEXED, content, symbol_name, symbol_type, file_path, semantic_intent)"));
  auto probe = TRY(
      conn.prepare("SELECT 1 FROM temp.memory_query_check WHERE memory_query_check MATCH ?1"));
  // FTS5 reads the expression when the statement first steps; the table is empty,
  // so a failure here can only be the query's own.
  return probe.bind(query).step().has_value();
}

}  // namespace tavrin::store
