// Queries drawn from a real local index for the benchmarks: words of its full-text
// vocabulary by how many units they are found in, type-like symbol names, and
// symbol names by how often they are defined. Picks are shuffled with a fixed seed,
// so two runs on one index ask the same questions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "store/database.h"

namespace tavrin::bench {

struct Term {
  std::string text;
  int64_t units = 0;  // units whose full-text row holds it
};

inline std::vector<Term> shuffled(std::vector<Term> terms, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::shuffle(terms.begin(), terms.end(), rng);
  if (terms.size() > n) terms.resize(n);
  return terms;
}

// Words of letters only, at least `min_length` long, found in `lo` to `hi` units.
inline std::vector<Term> vocabulary_words(store::Connection& conn, int64_t lo, int64_t hi,
                                          int64_t min_length, size_t n, uint32_t seed) {
  must(conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.bench_vocabulary "
                 "USING fts5vocab(main, memory_fts, row)"),
       "vocabulary table");
  auto rows = must(conn.query("SELECT term, doc FROM temp.bench_vocabulary "
                              "WHERE doc BETWEEN ?1 AND ?2 AND length(term) >= ?3 "
                              "AND term NOT GLOB '*[^a-z]*' ORDER BY term",
                              lo, hi, min_length),
                   "vocabulary");
  std::vector<Term> out;
  for (const auto& r : rows) out.push_back({r.text(0), r.int64(1)});
  return shuffled(std::move(out), n, seed);
}

// Names of structs, enums, traits and classes written in CamelCase (at least two
// capitals), as an agent asks for a type.
inline std::vector<Term> type_names(store::Connection& conn, size_t n, uint32_t seed) {
  auto rows = must(conn.query("SELECT symbol_name, count(*) FROM memory_units "
                              "WHERE unit_type IN ('struct', 'enum', 'trait', 'class') "
                              "AND symbol_name GLOB '[A-Z][a-z]*[A-Z]*' "
                              "AND symbol_name NOT GLOB '*[^A-Za-z0-9]*' "
                              "GROUP BY symbol_name ORDER BY symbol_name"),
                   "type names");
  std::vector<Term> out;
  for (const auto& r : rows) out.push_back({r.text(0), r.int64(1)});
  return shuffled(std::move(out), n, seed);
}

// Symbol names (identifiers of letters, digits and "_") defined `lo` to `hi` times.
inline std::vector<Term> symbol_names(store::Connection& conn, int64_t lo, int64_t hi, size_t n,
                                      uint32_t seed) {
  auto rows = must(conn.query("SELECT symbol_name, count(*) AS c FROM memory_units "
                              "WHERE symbol_name GLOB '[A-Za-z_]*' "
                              "AND symbol_name NOT GLOB '*[^A-Za-z0-9_]*' "
                              "GROUP BY symbol_name HAVING c BETWEEN ?1 AND ?2 "
                              "ORDER BY symbol_name",
                              lo, hi),
                   "symbol names");
  std::vector<Term> out;
  for (const auto& r : rows) out.push_back({r.text(0), r.int64(1)});
  return shuffled(std::move(out), n, seed);
}

// The number of units a full-text query matches.
inline int64_t match_count(store::Connection& conn, const std::string& query) {
  return must(conn.query_one("SELECT count(*) FROM memory_fts WHERE memory_fts MATCH ?1", query),
              "match count")
      .int64(0);
}

}  // namespace tavrin::bench
