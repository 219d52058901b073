// `tray`: the tray icon on a thread of its own beside the portal server in the
// foreground. SIGTERM or SIGINT stops the portal, after which the tray is told to shut
// down and is waited for, so the icon leaves the notification area cleanly.
#include <atomic>
#include <memory>

#include "cli/handlers.h"
#include "common/console.h"
#include "common/fs.h"
#include "daemon/autostart.h"
#include "daemon/notify.h"
#include "daemon/tray.h"
#include "platform/termination.h"
#include "portal/portal_api.h"
#include "store/shown.h"

namespace tavrin::cli {

namespace {

void register_autostart() {
  auto added = daemon::autostart_add();
  if (!added)
    console::eprint("[tavrin] ⚠️   Auto-start registration failed: {}\n",
                    added.error().shown_message(store::shown_line));
  else if (*added)
    console::eprint("[tavrin] ✅  Registered in OS startup (auto-start enabled).\n");
  else
    console::eprint("[tavrin] ℹ️   Already registered in OS startup.\n");
}

}  // namespace

int run_tray(const Tray& args) {
  // First, before any thread exists, so that every thread leaves the signals to it.
  platform::TerminationWatch termination;
  if (!args.no_autostart) register_autostart();

  // The port the portal actually bound, once it listens (with -p 0 the system picks).
  auto portal_port = std::make_shared<std::atomic<uint16_t>>(args.port);
  auto [sender, receiver] = daemon::make_tray_channel();
  std::thread tray_thread =
      daemon::spawn_tray_thread(std::move(receiver), [portal_port] { return portal_port->load(); });

  auto cwd = current_dir();
  std::string watched = cwd ? cwd->string() : ".";
  sender.send(daemon::Watching{watched});
  // Announced once the portal listens, with the port it bound: with -p 0 the
  // requested port is not an address anyone can open.
  auto served = portal::start_portal(args.port, [&](uint16_t bound, std::function<void()> stop) {
    portal_port->store(bound);
    termination.on_termination(std::move(stop));
    daemon::send_notification(
        "TAVRIN™ Loop Guardian Active",
        fmt::format("Watching: {}\nControl Portal: http://localhost:{}\nYou will be notified "
                    "instantly if your AI agent loops.",
                    watched, bound));
    console::eprint("[tavrin] {} Loop Guardian tray active. Portal at http://localhost:{}\n",
                    console::check_mark(), bound);
  });
  if (!served)
    console::eprint("[tavrin] Portal server error: {}\n",
                    served.error().shown_message(store::shown_line));

  sender.send(daemon::Shutdown{});
  tray_thread.join();
  sender.release();
  return served ? 0 : 1;
}

}  // namespace tavrin::cli
