/*
 * Announces the portal on standard output, then runs it on the given port and returns its result.
 */
#include "cli/handlers.h"
#include "common/console.h"
#include "portal/portal_api.h"

namespace tavrin::cli {

Result<void> run_start_portal(const StartPortal& args) {
  console::print("\n  {} Starting TAVRIN™ Portal API server...\n",
                 console::styled("✦", console::Color::Cyan).bold());
  return portal::start_portal(args.port);
}

}  // namespace tavrin::cli
