#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_analyze(const Analyze&) { return fail(not_built("analyze")); }

Result<void> run_graph(const Graph&) { return fail(not_built("graph")); }

}  // namespace tavrin::cli
