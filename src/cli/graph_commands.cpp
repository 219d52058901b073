/*
 * Hands `analyze` and `graph` to the store and context layers, which print through
 * console::write_out.
 */
#include "cli/handlers.h"
#include "common/console.h"
#include "context/graph_view.h"
#include "store/analyzer.h"

namespace tavrin::cli {

Result<void> run_analyze(const Analyze& args) {
  return store::run_analyzer(args.parent, console::write_out);
}

Result<void> run_graph(const Graph& args) {
  // A --trace value replaces the whole graph with that one mutation trace.
  if (args.trace) return context::run_mutation_trace(*args.trace, console::write_out);
  return context::run_graph(console::write_out);
}

}  // namespace tavrin::cli
