#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_cleanup(const Cleanup&) { return fail(not_built("cleanup")); }

}  // namespace tavrin::cli
