#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_context(const Context&) { return fail(not_built("context")); }

Result<void> run_restore(const Restore&) { return fail(not_built("restore")); }

Result<void> run_backup(const Backup&) { return fail(not_built("backup")); }

Result<void> run_export(const Export&) { return fail(not_built("export")); }

}  // namespace tavrin::cli
