/*
 * Reads the workspace graph out of the global index and, for impact tracing, out of each child's
 * local index. read_workspace_graph and child_workspaces query projects and, when the table
 * exists, workspace_dependencies. trace_symbol_impact ties these together: it finds the symbol's
 * snapshot and its source project, walks the direct children, opens each child's local index to
 * find mentioning files, and marks every file synced or not by comparing its modification time
 * with the snapshot's changed_at.
 */
#include "store/graph.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "store/global_index.h"
#include "store/local_index.h"

namespace tavrin::store {

namespace fs = std::filesystem;

namespace {

template <typename Db>
Result<bool> has_table(Db& db, std::string_view name) {
  auto row = TRY(db.query_optional(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", name));
  return row.has_value();
}

// Opens the child's local index for this one lookup. Only errors from the query get the child's
// name as context; errors from opening pass through as they are.
Result<std::vector<std::string>> usage_files(const ChildWorkspace& child, std::string_view symbol) {
  auto pool = TRY(open_local_index(local_index_path(child.root_path)));
  return with_context(files_mentioning(pool, symbol),
                      fmt::format("Failed to read the index of child workspace '{}'", child.name));
}

}  // namespace

Result<WorkspaceGraph> read_workspace_graph(const DatabasePool& global) {
  WorkspaceGraph graph;
  auto projects =
      TRY(global.query("SELECT id, name, root_path, language, last_accessed FROM projects"));
  graph.projects.reserve(projects.size());
  for (const auto& r : projects)
    graph.projects.push_back({r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)});
  if (!TRY(has_table(global, "workspace_dependencies"))) return graph;
  auto arcs = TRY(global.query("SELECT parent_id, child_id FROM workspace_dependencies"));
  graph.arcs.reserve(arcs.size());
  for (const auto& r : arcs) graph.arcs.emplace_back(r.text(0), r.text(1));
  return graph;
}

Result<std::vector<ChildWorkspace>> child_workspaces(const DatabasePool& global,
                                                     std::string_view parent_id) {
  // Borrows one connection from the pool and runs the connection overload on it.
  return global.with_connection([&](Connection& conn) { return child_workspaces(conn, parent_id); });
}

Result<std::vector<ChildWorkspace>> child_workspaces(Connection& global, std::string_view parent_id) {
  if (!TRY(has_table(global, "workspace_dependencies"))) return std::vector<ChildWorkspace>{};
  // The JOIN drops arcs whose child has no projects row. d.rowid breaks ties between children of
  // the same name in the order the arcs were inserted.
  auto rows = TRY(global.query(
      "SELECT p.id, p.name, p.root_path FROM workspace_dependencies d "
      "JOIN projects p ON p.id = d.child_id WHERE d.parent_id = ?1 ORDER BY p.name, d.rowid",
      parent_id));
  std::vector<ChildWorkspace> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.text(0), r.text(1), r.text(2)});
  return out;
}

Result<std::vector<std::string>> files_mentioning(const DatabasePool& child_index,
                                                  std::string_view symbol) {
  auto rows = TRY(child_index.query(
      "SELECT DISTINCT file_path FROM memory_units WHERE content LIKE ?1 AND unit_type = 'file'",
      fmt::format("%{}%", symbol)));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    if (!r.is_null(0)) out.push_back(r.text(0));
  return out;
}

bool has_local_index(const fs::path& root) {
  std::error_code ec;
  // Anything at that path counts: what cannot be opened is an error when opened.
  return fs::symlink_status(local_index_path(root), ec).type() != fs::file_type::not_found;
}

// Example: with root "/w/child", the stored path "/w/child/src/a.cpp" gives "src/a.cpp", while
// "/w/other/a.cpp" comes back unchanged. A stored path equal to the root itself gives the empty
// string.
std::string path_in_workspace(const std::string& stored, const fs::path& root) {
  fs::path path(stored);
  auto p = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return stored;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest.string();
}

Timestamp file_modified_at(const std::string& stored) {
  struct stat st{};
  // The fallback of one day ago counts as out of date only when the reference time is within the
  // last day; for an older change, an unreadable file shows as synced.
  if (::stat(stored.c_str(), &st) != 0) return now_utc() - std::chrono::seconds(86400);
  return from_timespec(st.st_mtim);
}

Result<ImpactTrace> trace_symbol_impact(std::string_view symbol) {
  ImpactTrace trace;
  auto global = TRY(connect_global_index());
  // A global index on which no signature was ever analysed has no snapshot table:
  // the same as having no snapshot of this symbol.
  if (!TRY(has_table(global, "signature_snapshots"))) return trace;
  auto snapshot = TRY(global.query_optional(
      "SELECT project_id, symbol_type, signature_hash, last_seen_at, changed_at "
      "FROM signature_snapshots WHERE symbol_name = ?1 LIMIT 1",
      symbol));
  if (!snapshot) return trace;
  trace.snapshot = ImpactTrace::Snapshot{snapshot->text(0), snapshot->text(1), snapshot->text(2),
                                         snapshot->text(3), snapshot->optional_text(4)};
  // query_one fails when no projects row has the snapshot's id, so a snapshot of an unregistered
  // project ends the trace with an error.
  auto source = TRY(global.query_one("SELECT name, root_path FROM projects WHERE id = ?1 LIMIT 1",
                                     trace.snapshot->project_id));
  trace.source_name = source.text(0);
  trace.source_root = source.text(1);

  auto children = TRY(child_workspaces(global, trace.snapshot->project_id));
  trace.has_children = !children.empty();
  // Files are judged against the last change of the signature. A signature that never
  // changed since its first snapshot has nothing a consumer could be behind on.
  Timestamp reference = Timestamp::min();
  if (trace.snapshot->changed_at) {
    auto parsed = parse_rfc3339(*trace.snapshot->changed_at);
    // An unparsable changed_at falls back to now, so practically every file, having been modified
    // earlier, counts as out of date.
    reference = parsed ? *parsed : now_utc();
  }
  for (const auto& child : children) {
    // Children without a local index are skipped rather than opened.
    if (!has_local_index(child.root_path)) continue;
    auto paths = TRY(usage_files(child, symbol));
    if (paths.empty()) continue;
    ImpactTrace::Consumer consumer{child.name, {}};
    for (const auto& stored : paths)
      consumer.files.push_back(
          {path_in_workspace(stored, child.root_path), !(file_modified_at(stored) < reference)});
    trace.consumers.push_back(std::move(consumer));
  }
  return trace;
}

}  // namespace tavrin::store
