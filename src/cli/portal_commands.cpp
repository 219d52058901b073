#include "cli/handlers.h"
#include "common/console.h"
#include "portal/portal_api.h"

namespace tavrin::cli {

int run_login(const Login&) {
  console::write_err(not_built("login").report());
  return 1;
}

Result<void> run_start_portal(const StartPortal& args) {
  console::print("\n  {} Starting TAVRIN™ Portal API server...\n",
                 console::styled("✦", console::Color::Cyan).bold());
  return portal::start_portal(args.port);
}

Result<void> run_tray(const Tray&) { return fail(not_built("tray")); }

}  // namespace tavrin::cli
