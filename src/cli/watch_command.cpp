#include <filesystem>
#include <memory>

#include "cli/handlers.h"
#include "common/console.h"
#include "daemon/daemon.h"
#include "servers/bridge.h"
#include "store/tavrin_folder.h"
#include "store/utils.h"
#include "store/shown.h"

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
  std::error_code ec;
  if (fs::path canonical = fs::canonical(root, ec); !ec) root = canonical;
  // A project made before .tavrin had its .gitignore gets one here.
  store::keep_out_of_git(root);
  // The bridge serves beside the daemon and stops when this function returns.
  std::unique_ptr<servers::IntegrationBridge> serving;
  if (bridge) serving = TRY(servers::start_integration_bridge(root));
  console::print("{} Watching {} ...\n", styled("▶", Color::Green).bold(),
                 styled(store::shown_name(root.native()), Color::Cyan));
  return daemon::run_watcher(root);
}

}  // namespace tavrin::cli
