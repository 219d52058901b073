// The workspace dependency store: the second half of `global_index.sqlite`.
//
//   workspace_dependencies(id TEXT PRIMARY KEY, parent_id TEXT NOT NULL,
//                          child_id TEXT NOT NULL, created_at TEXT NOT NULL,
//                          UNIQUE(parent_id, child_id))
//   signature_snapshots(id TEXT PRIMARY KEY, project_id TEXT NOT NULL,
//                       symbol_name TEXT NOT NULL, symbol_type TEXT NOT NULL,
//                       signature_hash TEXT NOT NULL, last_seen_at TEXT NOT NULL,
//                       changed_at TEXT, UNIQUE(project_id, symbol_name))
//
// An arc runs from a parent (upstream, library) workspace to a child that
// consumes it; one arc per ordered pair, never from a workspace to itself.
// Re-linking a pair keeps its id and refreshes created_at. Ids are plain project
// ids: nothing checks them against `projects`. Times are RFC 3339 UTC text ending
// "+00:00", so text order is time order.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/database.h"

namespace tavrin::store {

// A row of `workspace_dependencies`.
struct DependencyArc {
  std::string id;
  std::string parent_id;
  std::string child_id;
  std::string created_at;

  bool operator==(const DependencyArc&) const = default;
};

// A row of `signature_snapshots`.
struct SignatureSnapshot {
  std::string id;
  std::string project_id;
  std::string symbol_name;
  std::string symbol_type;
  std::string signature_hash;
  std::string last_seen_at;
  std::optional<std::string> changed_at;  // none until the signature first changes

  bool operator==(const SignatureSnapshot&) const = default;
};

// One recent signature change of a project.
struct RecentMutation {
  std::string symbol_name;
  std::string symbol_type;
  std::string changed_at;

  bool operator==(const RecentMutation&) const = default;
};

// A registered project found by its alias (its name).
struct ProjectRef {
  std::string id;
  std::string name;

  bool operator==(const ProjectRef&) const = default;
};

// The names at the other end of a project's arcs (only registered projects).
struct DependencyNeighbours {
  std::vector<std::string> parents;
  std::vector<std::string> children;
};

// The largest hour count recent_mutations accepts (about 114 years).
inline constexpr int64_t kMaxMutationHours = 1'000'000;

// The global index with the dependency tables applied; folder (0700) and file
// created when missing. Busy timeout 1.5 s. Errors: "Cannot determine home
// directory", "Failed to create directory: {}", "Cannot open global index at: {}",
// "Failed to apply dependency schema" (each over its cause).
Result<DatabasePool> open_dependency_db();

// The global index kept open by a long-running server, so that a call pays neither
// for opening it nor for reading its schema anew, with the answers of opening it
// for every call: nothing is created, and another file put at its path (or none) is
// what the next call finds. Thread-safe.
class SharedDependencyDb {
 public:
  // None when no global index exists (or its path cannot be determined); otherwise
  // the pool of open_dependency_db, opened again whenever the file at the path is no
  // longer the one it opened. Errors: those of open_dependency_db.
  Result<std::optional<DatabasePool>> pool();

 private:
  std::mutex mu_;
  std::optional<DatabasePool> pool_;
};

// The first project (in storage order) whose name equals `alias` exactly.
// Errors: "Global index lookup failed" (over the cause, also when `projects` does
// not exist yet), "No project found with alias '{}'. Run tavrin list to see
// registered workspaces." (the command in cyan when colour is on).
Result<ProjectRef> lookup_project_by_alias(const DatabasePool& pool, std::string_view alias);

// The project id of `alias`, on a pool of its own (open_dependency_db).
Result<std::string> resolve_alias(std::string_view alias);

// The parent ids of a child, in the order the database gives them (empty when
// none). Errors: those of open_dependency_db, "Failed to query parent IDs".
Result<std::vector<std::string>> parent_ids_of(std::string_view child_id);
// The same on a pool the caller holds (Failed to query parent IDs).
Result<std::vector<std::string>> parent_ids_of(const DatabasePool& pool, std::string_view child_id);

// The project's changes whose changed_at lies within the last `hours` hours
// (the cut-off included), newest first. Errors: those of open_dependency_db,
// "Hour count out of range: {} (expected 0 to 1000000)", "Failed to query
// recent mutations".
Result<std::vector<RecentMutation>> recent_mutations(std::string_view project_id, int64_t hours);
// The same on a pool the caller holds.
Result<std::vector<RecentMutation>> recent_mutations(const DatabasePool& pool,
                                                     std::string_view project_id, int64_t hours);

// Adds the arc parent -> child, or refreshes the created_at of an existing one
// (its id stays). Errors: "A project cannot depend on itself." (nothing written),
// "Failed to write dependency arc" (over the cause).
Result<DependencyArc> link_dependency(const DatabasePool& pool, std::string_view parent_id,
                                      std::string_view child_id);

// Removes the arc parent -> child (only that direction). Gives false when there
// was no such arc, so the caller can say so. The database error as it is.
Result<bool> unlink_dependency(const DatabasePool& pool, std::string_view parent_id,
                               std::string_view child_id);

// The names of a project's registered parents and children, each list in the
// order the database gives it. The database error as it is.
Result<DependencyNeighbours> dependency_neighbours(const DatabasePool& pool,
                                                   std::string_view project_id);

// Every arc, oldest link first.
Result<std::vector<DependencyArc>> all_dependency_arcs(const DatabasePool& pool);

}  // namespace tavrin::store
