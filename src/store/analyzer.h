// Signature analysis: `analyze -p PARENT` snapshots the interface of every symbol
// of a parent workspace's local index, calls each symbol whose interface text
// changed since the last run a mutation, and looks for the files of the parent's
// child workspaces that mention a mutated symbol (the impact matrix).
//
// The signature text of a symbol depends on its kind (`symbol_type`, compared
// exactly):
//   function, method  the first trimmed line that is not empty and begins with
//                     neither "//" nor "#"
//   struct            the trimmed lines holding ":" that do not begin with "//"
//   enum              the trimmed lines that are not empty, "{" or "}", and do not
//                     begin with "//"
//   (struct and enum: two or more kept lines are sorted by their bytes; all are
//    joined with ";")
//   anything else     the first 512 characters of the content
// Lines end at "\n" (a "\r" before it belongs to the break); trimming removes
// Unicode White_Space. Only the SHA-256 of the text is stored.
//
// Snapshots (`signature_snapshots`, one row per project and symbol name; a name
// that several symbols share, such as `new` in many types, is one snapshot of all
// their signatures, so it is no mutation while none of them changes): a first
// sighting inserts the row with `changed_at` NULL; a later run that computes a
// different hash is a mutation and sets `changed_at` to the run's `last_seen_at`
// for that symbol; the row's `id` never changes. One run writes all its snapshots
// in one transaction on the global index, committed only once its impact matrix
// is complete: a run that fails part-way stores nothing, so the next run reports
// the same mutations again instead of losing them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/database.h"

namespace tavrin::store {

// The trimmed lines a struct's signature keeps, in content order.
std::vector<std::string> keep_field_lines(std::string_view content);
// The trimmed lines an enum's signature keeps, in content order.
std::vector<std::string> keep_body_lines(std::string_view content);
// The signature text of a symbol (see above).
std::string signature_text(std::string_view symbol_type, std::string_view content);

// Records the symbol's snapshot at time `now` (RFC 3339) on a connection that holds
// the dependency tables; true when the stored hash differed (a mutation). The
// database error with the context "Failed to upsert signature snapshot" for the
// write, as it is for the read.
Result<bool> upsert_signature_snapshot(Connection& global, std::string_view project_id,
                                       std::string_view symbol_name, std::string_view symbol_type,
                                       std::string_view signature_hash, std::string_view now);

// The last two pieces of a path split at "/" and "\" (empty pieces dropped) joined
// by "/"; one piece as it is; the path itself when it has none.
std::string impact_file_label(std::string_view file_path);

// One line of the impact matrix.
struct ImpactRow {
  std::string symbol_name;
  std::string symbol_type;
  std::string child_name;
  std::string file_path;  // as stored in the child's index
};

using AnalyzerOutput = std::function<void(std::string_view)>;

// The whole `analyze` run for the parent's alias, writing its report through `out`.
// Errors end the run: an alias that is not registered, a parent without a local
// index ("No index found for '{}'. Run `tavrin power-up {}` first."), and any
// database error on the way, also from a child's index (nothing is stored then).
Result<void> run_analyzer(std::string_view parent_alias, const AnalyzerOutput& out);

}  // namespace tavrin::store
