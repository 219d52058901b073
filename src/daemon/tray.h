// Tray mode's icon: the tray thread, which owns the icon and its menu and hears from the
// rest of the process only through the tray channel.
//
// The menu, five entries:
//   0 status    "✅  TAVRIN Watch Active" (disabled); "✅  Watching: {path}" after
//               Watching; "⚡  LOOP DETECTED — Check Your Agent" during an alert
//   1 portal    "🌐  Open Control Portal": opens http://localhost:<port>/
//   2 alerts    "🔔  Loop Alerts: 0" (disabled); "⚠️  Loop Alerts: {n}" after each alert
//   3 separator
//   4 quit      "⏹  Quit TAVRIN": ends the tray thread only; the process goes on
// The tooltip is "TAVRIN™ — Loop Guardian Active".
//
// Each turn of the loop handles the window's pending events, takes at most one menu
// event and one message, then sleeps 100 ms. A LoopAlert raises the counter, relabels,
// notifies and pauses 10 seconds (messages and menu events wait meanwhile). Shutdown,
// a closed channel or the quit entry ends the loop and takes the icon away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "daemon/tray_channel.h"
#include "platform/notifier.h"
#include "platform/tray.h"
#include "platform/url_opener.h"

namespace tavrin::daemon {

inline constexpr std::string_view kTrayTooltip = "TAVRIN™ — Loop Guardian Active";

// A path for the status label: whole up to 40 bytes, else "…" and at most its last 37
// bytes, starting on a character boundary.
std::string shorten_path_for_menu(std::string_view path);

// What the tray thread works with; tests give fakes.
struct TrayServices {
  platform::Tray& tray;
  platform::Notifier& notifier;
  platform::UrlOpener& browser;
  std::function<void(std::chrono::milliseconds)> sleep;  // the thread's own sleep
  std::span<const unsigned char> logo;                    // the encoded logo
};

// Sets the tray up and runs its loop on the calling thread; success when the loop ends,
// the set-up's error otherwise. `portal_port` is asked each time the portal is opened
// (the portal may report the port it bound after the tray started).
Result<void> run_tray_app(TrayReceiver& messages, const std::function<uint16_t()>& portal_port,
                          const TrayServices& services);

// Starts the tray thread with the real tray, notifier and browser. When set-up fails it
// writes "[tavrin-tray] Tray exited with error: {}" to standard error and ends.
std::thread spawn_tray_thread(TrayReceiver messages, std::function<uint16_t()> portal_port);

}  // namespace tavrin::daemon
