#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_init(const Init&) { return fail(not_built("init")); }

Result<void> run_power_up(const PowerUp&) { return fail(not_built("power-up")); }

}  // namespace tavrin::cli
