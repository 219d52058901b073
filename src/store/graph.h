// Reading the workspace graph back out of the global index: the registered
// workspaces with their arcs, the children of a workspace, the child files that
// mention a symbol, and the impact trace of one symbol's signature snapshot.
//
// Everything here only reads. It serves the `graph` view, the impact matrix of
// `analyze` and the MCP tool `get_impact_graph`, so the three agree on which
// consumer files use a symbol and whether each is older than the snapshot.
//
// A consumer file "mentions" a symbol when its file unit's content matches
// LIKE '%<symbol>%' (SQLite's LIKE: ASCII letters without regard to case; "%" and
// "_" in the symbol act as wildcards, as they always have for these lookups).
// A file modified before the snapshot's `changed_at` (the last run that saw the
// signature change) is out of date ("MUTATED"); one modified at that instant or
// later is "Synced", and so is every file when the signature never changed. (Judged
// against `last_seen_at`, every rerun of `analyze` would mark all consumers out of
// date although nothing changed.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "store/database.h"

namespace tavrin::store {

// A registered project as the graph shows it.
struct GraphProject {
  std::string id;
  std::string name;
  std::string root_path;
  std::string language;
  std::string last_accessed;  // as stored
};

// A child workspace of some parent.
struct ChildWorkspace {
  std::string id;
  std::string name;
  std::string root_path;
};

struct WorkspaceGraph {
  std::vector<GraphProject> projects;                           // storage order
  std::vector<std::pair<std::string, std::string>> arcs;        // (parent id, child id)
};

// Every project and every arc. A global index on which no dependency was ever
// recorded (no `workspace_dependencies` table yet) has no arcs. The database error
// as it is otherwise.
Result<WorkspaceGraph> read_workspace_graph(const DatabasePool& global);

// The registered children of `parent_id`, by name (then in link order), so that
// reports list them the same way every time.
// No dependency table yet: none. The database error as it is otherwise.
Result<std::vector<ChildWorkspace>> child_workspaces(const DatabasePool& global,
                                                     std::string_view parent_id);
// The same on a connection the caller holds (inside its transaction).
Result<std::vector<ChildWorkspace>> child_workspaces(Connection& global, std::string_view parent_id);

// The stored paths of the child's file units that mention `symbol` (see above),
// in the order the database gives them; NULL paths are passed over.
Result<std::vector<std::string>> files_mentioning(const DatabasePool& child_index,
                                                  std::string_view symbol);

// Whether something exists at the child's `.tavrin/index.sqlite`.
bool has_local_index(const std::filesystem::path& root);

// A stored file path shown relative to the workspace root when it lies inside it
// (compared component by component), otherwise as stored.
std::string path_in_workspace(const std::string& stored, const std::filesystem::path& root);

// The file's last-modification time; one day before now when it cannot be read.
Timestamp file_modified_at(const std::string& stored);

// The trace of one symbol's snapshot into the direct children of its workspace.
struct ImpactTrace {
  struct Snapshot {
    std::string project_id;
    std::string symbol_type;
    std::string signature_hash;
    std::string last_seen_at;
    std::optional<std::string> changed_at;  // none until the signature first changes
    // The time shown as "Last Changed": `changed_at`, else the last run's time as stored.
    const std::string& last_changed() const { return changed_at ? *changed_at : last_seen_at; }
  };
  struct File {
    std::string shown_path;  // path_in_workspace
    bool synced = false;     // modified at or after the snapshot time
  };
  struct Consumer {
    std::string name;
    std::vector<File> files;  // never empty
  };

  std::optional<Snapshot> snapshot;  // none: the symbol has no snapshot
  std::string source_name;
  std::string source_root;
  bool has_children = false;
  std::vector<Consumer> consumers;  // children with at least one mentioning file
};

// Looks the symbol's snapshot up (the first row the database gives when several
// projects hold one of that name; none when no analysis ever ran), its project
// (which must be registered: the database layer's no-row error otherwise), the
// project's direct children, and in each child that has a local index the files
// that mention the symbol. Errors: those of connect_global_index, of a child
// index that exists but cannot be opened or read, and of the global queries.
Result<ImpactTrace> trace_symbol_impact(std::string_view symbol);

}  // namespace tavrin::store
