#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_autostart(const Autostart&) { return fail(not_built("autostart")); }

}  // namespace tavrin::cli
