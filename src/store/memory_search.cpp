#include "store/memory_search.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "store/fts_query.h"
#include "store/sanitize.h"

namespace tavrin::store {

namespace {

Result<std::vector<MemoryHit>> match_memory(Connection& conn, std::string_view match,
                                            int64_t limit, int snippet_tokens) {
  auto rows = TRY(conn.query(kMemorySearch, match, limit, snippet_tokens));
  std::vector<MemoryHit> hits;
  hits.reserve(rows.size());
  for (const Row& row : rows) {
    std::optional<std::string> snippet = row.optional_text(4);
    if (snippet) snippet = highlighted_excerpt(*snippet);
    hits.push_back(MemoryHit{row.text(0), row.optional_text(1), row.optional_text(2),
                             row.optional_text(3), std::move(snippet), row.real(5)});
  }
  return hits;
}

}  // namespace

std::string highlighted_excerpt(std::string_view marked) {
  // The text without its marks, and each highlight as a range of it.
  std::string plain;
  plain.reserve(marked.size());
  std::vector<std::pair<size_t, size_t>> highlights;
  constexpr size_t kNone = std::string::npos;
  size_t open = kNone;
  for (char c : marked) {
    if (c == kHighlightOpen) {
      open = plain.size();
    } else if (c == kHighlightClose) {
      if (open != kNone && open < plain.size()) highlights.emplace_back(open, plain.size());
      open = kNone;
    } else {
      plain += c;
    }
  }
  const std::string masked = redact_secrets(plain);

  // The mask replaces spans and keeps the rest: what it left as it was is at least
  // the common start and the common end of the two texts.
  size_t same_start = 0;
  const size_t shorter = std::min(plain.size(), masked.size());
  while (same_start < shorter && plain[same_start] == masked[same_start]) ++same_start;
  size_t same_end = 0;
  if (same_start < plain.size() || same_start < masked.size()) {
    while (same_end < shorter - same_start &&
           plain[plain.size() - 1 - same_end] == masked[masked.size() - 1 - same_end])
      ++same_end;
  }
  // The markers in the masked text, those it had when stored included.
  static const RE2 marker(R"((\[(?:USER|[A-Z_]*REDACTED)\]))");
  std::vector<std::pair<size_t, size_t>> markers;
  re2::StringPiece rest(masked);
  re2::StringPiece found;
  while (RE2::FindAndConsume(&rest, marker, &found)) {
    const size_t at = static_cast<size_t>(found.data() - masked.data());
    markers.emplace_back(at, at + found.size());
  }

  std::string out;
  out.reserve(masked.size() + 2 * highlights.size());
  size_t done = 0;
  const ptrdiff_t shift = static_cast<ptrdiff_t>(masked.size()) - static_cast<ptrdiff_t>(plain.size());
  for (const auto& highlight : highlights) {
    size_t start = highlight.first, end = highlight.second;
    if (end <= same_start) {
      // as it was, at the same place
    } else if (start >= plain.size() - same_end) {
      start = static_cast<size_t>(static_cast<ptrdiff_t>(start) + shift);
      end = static_cast<size_t>(static_cast<ptrdiff_t>(end) + shift);
    } else {
      continue;  // in or across what the mask replaced
    }
    if (start < done) continue;
    const bool in_marker = std::any_of(markers.begin(), markers.end(), [&](const auto& m) {
      return start < m.second && m.first < end;
    });
    if (in_marker) continue;
    out.append(masked, done, start - done);
    out += '[';
    out.append(masked, start, end - start);
    out += ']';
    done = end;
  }
  out.append(masked, done, std::string::npos);
  return out;
}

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
