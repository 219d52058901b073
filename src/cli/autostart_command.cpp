#include "cli/handlers.h"
#include "common/console.h"
#include "daemon/autostart.h"

namespace tavrin::cli {

// The outcome is reported, never returned: a registry that cannot be written
// is not a failure of the command.
Result<void> run_autostart(const Autostart& args) {
  if (args.remove) {
    if (auto removed = daemon::autostart_remove(); removed)
      console::print("  ✅ TAVRIN removed from OS startup.\n");
    else
      console::print("  {} Failed to remove auto-start: {}\n", console::cross_mark(),
                     removed.error().message());
    return {};
  }
  if (auto added = daemon::autostart_add(); !added)
    console::print("  {} Failed to register auto-start: {}\n", console::cross_mark(),
                   added.error().message());
  else if (*added)
    console::print("  ✅ TAVRIN Loop Guardian added to OS startup.\n");
  else
    console::print("  ℹ️ Already registered in OS startup.\n");
  return {};
}

}  // namespace tavrin::cli
