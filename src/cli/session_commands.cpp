#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_snapshot(const Snapshot&) { return fail(not_built("snapshot")); }

Result<void> run_session(const Session&) { return fail(not_built("session")); }

Result<void> run_log_error(const LogError&) { return fail(not_built("log-error")); }

}  // namespace tavrin::cli
