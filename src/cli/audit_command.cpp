#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_audit(const Audit&) { return fail(not_built("audit")); }

}  // namespace tavrin::cli
