// The local-index queries of the project context block, shared with the tests
// and the benchmark that check their query plans.
//
// Each one is served by an index of `memory_units`, so a build costs the same on
// an index of fifty thousand units as on one of fifty:
// - the newest files walk idx_memory_updated backwards and stop after LIMIT
//   distinct paths (a temp B-tree only for the DISTINCT);
// - a file's symbols are a lookup in idx_memory_file_path, in insertion order;
// - the count is the whole table's, which SQLite takes from the smallest index
//   page by page without reading its entries, less the file units, a range of
//   idx_memory_type (`unit_type` is NOT NULL, so the difference is exactly the
//   units whose type is not "file").
// Commit units carry no file path; the file lists skip them so that a burst of
// recorded commits never pushes the files out of the list.
#pragma once

namespace tavrin::context::sql {

inline constexpr char kCountUnits[] =
    "SELECT (SELECT COUNT(*) FROM memory_units) - "
    "(SELECT COUNT(*) FROM memory_units WHERE unit_type = 'file')";

// ?1 the number of files.
inline constexpr char kRecentFiles[] =
    "SELECT DISTINCT file_path FROM memory_units "
    "WHERE unit_type != 'file' AND file_path IS NOT NULL "
    "ORDER BY updated_at DESC LIMIT ?1";

// ?1 the file path, ?2 the number of symbols.
inline constexpr char kFileSymbols[] =
    "SELECT symbol_name, symbol_type, semantic_intent FROM memory_units "
    "WHERE file_path = ?1 AND unit_type != 'file' ORDER BY rowid LIMIT ?2";

// The same, for profiles that list only the structural kinds.
inline constexpr char kFileStructuralSymbols[] =
    "SELECT symbol_name, symbol_type, semantic_intent FROM memory_units "
    "WHERE file_path = ?1 AND unit_type != 'file' "
    "AND symbol_type IN ('class', 'struct', 'module', 'enum') ORDER BY rowid LIMIT ?2";

// ?1 the parent's project id (global index).
inline constexpr char kProjectName[] = "SELECT name FROM projects WHERE id = ?1 LIMIT 1";

}  // namespace tavrin::context::sql
