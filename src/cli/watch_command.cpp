#include <filesystem>

#include "cli/handlers.h"
#include "common/console.h"
#include "daemon/daemon.h"
#include "store/utils.h"

namespace tavrin::cli {

namespace fs = std::filesystem;
using console::Color;
using console::styled;

Result<void> run_watch(const std::optional<std::string>& path, bool bridge) {
  fs::path root;
  if (path) {
    auto found = store::find_project_root(*path);
    if (!found) return fail(store::no_project_upward_error(*path));
    root = *found;
  } else {
    root = TRY(store::require_project_root());
  }
  if (bridge)
    return fail(
        "The integration bridge (--bridge) is not available in this build yet; run `tavrin watch` "
        "without --bridge");
  std::error_code ec;
  if (fs::path canonical = fs::canonical(root, ec); !ec) root = canonical;
  console::print("{} Watching {} ...\n", styled("▶", Color::Green).bold(),
                 styled(root.string(), Color::Cyan));
  return daemon::run_watcher(root);
}

}  // namespace tavrin::cli
