// The `graph` command: the registered workspaces as a forest along their dependency
// arcs, each line coloured by the workspace's focus level; and `graph --trace
// SYMBOL`, where a symbol whose signature snapshot `analyze` recorded is used in the
// direct children of its workspace.
//
// Tree: every workspace that is nobody's child starts a tree (roots sorted by
// name); children hang below their parent sorted by name, each prefixed "├── "
// (the last one too), with "│   " or four spaces for each ancestor level that
// does or does not have a later sibling. A workspace reached a second time (a
// diamond, two roots sharing a child, a cycle) is printed only the first time.
// Workspaces that no root reaches (a cycle with no root, the children of a parent
// that is not registered) follow the roots: the first of them by name starts a
// tree, and so on until every workspace is shown. An arc whose child is not
// registered is passed over.
//
// Focus level: from the project's focus log when it can be read (HIGH when some
// score is above 99, MEDIUM above 49, else LOW), otherwise from the age of its
// last access (HIGH under 120 s, MEDIUM under 600 s, else LOW).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "context/intent.h"
#include "store/graph.h"

namespace tavrin::context {

// "HIGH", "MEDIUM" or "LOW" (see above); `now` is the moment of the decision.
std::string focus_level(const std::optional<IntentLog>& focus, Timestamp last_accessed, Timestamp now);

// The tree's age text: "just now" under 60 s (also negative), "{}m ago" under an
// hour, else "{}h ago" however many days.
std::string graph_age_text(int64_t age_seconds);

// Gives a project's focus log from its root (load_intent_log in the command).
using FocusLoader = std::function<std::optional<IntentLog>(const std::string& root_path)>;

// The forest of the registered workspaces as printed, from the heading to the
// closing empty line, or the notice that nothing is registered.
std::string render_workspace_graph(const store::WorkspaceGraph& graph, const FocusLoader& focus,
                                   Timestamp now);

// The trace report as printed.
std::string render_impact_trace(std::string_view symbol, const store::ImpactTrace& trace);

using GraphOutput = std::function<void(std::string_view)>;

// `graph`: reads the global index (never creating it) and prints the forest.
// Errors: those of connect_global_index and the database's.
Result<void> run_graph(const GraphOutput& out);
// `graph --trace SYMBOL`: errors as store::trace_symbol_impact.
Result<void> run_mutation_trace(std::string_view symbol, const GraphOutput& out);

}  // namespace tavrin::context
