#include "cli/handlers.h"
#include "common/console.h"

namespace tavrin::cli {

int run_login(const Login&) {
  console::write_err(not_built("login").report());
  return 1;
}

Result<void> run_start_portal(const StartPortal&) { return fail(not_built("start-portal")); }

Result<void> run_tray(const Tray&) { return fail(not_built("tray")); }

}  // namespace tavrin::cli
