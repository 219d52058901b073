#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_status(const Status&) { return fail(not_built("status")); }

Result<void> run_diagnose(const Diagnose&) { return fail(not_built("diagnose")); }

}  // namespace tavrin::cli
