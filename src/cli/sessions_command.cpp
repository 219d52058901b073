#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_sessions(const Sessions&) { return fail(not_built("sessions")); }

}  // namespace tavrin::cli
