/*
 * Runs the tray thread's polling loop. Set-up installs the icon and menu, then each turn reacts to
 * one menu choice and one channel message, relabelling entries by fixed index. Every outside
 * effect goes through TrayServices. spawn_tray_thread builds the real services inside the new
 * thread, which owns them and the receiver.
 */
#include "daemon/tray.h"

#include <fmt/format.h>

#include "common/console.h"
#include "daemon/notify.h"
#include "daemon/tray_image.h"

namespace tavrin::daemon {

namespace {

// These are positions in initial_menu's list, which take_chosen and set_label share, so reordering
// the menu means changing both.
enum Entry : size_t { kStatus = 0, kPortal = 1, kAlerts = 2, kSeparator = 3, kQuit = 4 };

constexpr std::string_view kStatusIdle = "✅  TAVRIN Watch Active";
constexpr std::string_view kStatusAlert = "⚡  LOOP DETECTED — Check Your Agent";
constexpr std::chrono::milliseconds kTurn{100};
constexpr std::chrono::seconds kAlertPause{10};

std::vector<platform::TrayMenuEntry> initial_menu() {
  return {{std::string(kStatusIdle), false, false},
          {"🌐  Open Control Portal", true, false},
          {"🔔  Loop Alerts: 0", false, false},
          {"", false, true},
          {"⏹  Quit TAVRIN", true, false}};
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string shorten_path_for_menu(std::string_view path) {
  if (path.size() <= 40) return std::string(path);
  // For a 100-byte path, the tail starts at byte 63. If that byte is inside a multibyte character,
  // the loop moves forward past it, so the tail can be shorter than 37 bytes.
  size_t start = path.size() - 37;
  while (start < path.size() && is_continuation(static_cast<unsigned char>(path[start]))) ++start;
  return "…" + std::string(path.substr(start));
}

Result<void> run_tray_app(TrayReceiver& messages, const std::function<uint16_t()>& portal_port,
                          const TrayServices& s) {
  if (auto made = s.tray.set_icon(tray_icon_image(s.logo)); !made)
    return fail("Tray icon creation failed: {}", made.error().message());
  if (auto shown = s.tray.show(kTrayTooltip, initial_menu()); !shown)
    return fail("Failed to show tray icon: {}", shown.error().message());

  uint32_t alerts = 0;
  for (;;) {
    s.tray.process_events();
    if (auto chosen = s.tray.take_chosen()) {
      if (*chosen == kQuit) {
        console::write_err("[tavrin-tray] Quit requested from tray menu.\n");
        break;
      }
      // The port is read at click time, and a failure to open the browser is ignored.
      if (*chosen == kPortal) (void)s.browser.open(fmt::format("http://localhost:{}/", portal_port()));
    }
    TrayMessage message;
    TrayReceiver::Poll polled = messages.try_receive(message);
    // The channel reports Closed only once it is drained, so queued messages are still handled
    // first.
    if (polled == TrayReceiver::Poll::Closed) break;
    if (polled == TrayReceiver::Poll::Message) {
      if (std::holds_alternative<Shutdown>(message)) break;
      if (auto* w = std::get_if<Watching>(&message)) {
        s.tray.set_label(kStatus, "✅  Watching: " + shorten_path_for_menu(w->path));
      } else if (auto* alert = std::get_if<LoopAlert>(&message)) {
        ++alerts;
        s.tray.set_label(kAlerts, fmt::format("⚠️  Loop Alerts: {}", alerts));
        s.tray.set_label(kStatus, kStatusAlert);
        send_notification(s.notifier, "⚡ TAVRIN Loop Guardian",
                          fmt::format("AI agent appears stuck!\nPattern detected {}x in 60s:\n\"{}\"\n"
                                      "-> Pause or review your agent.",
                                      alert->count, alert->pattern));
        // This pause blocks the thread, so a second queued alert is handled only after it, with
        // its own pause.
        s.sleep(kAlertPause);
        s.tray.set_label(kStatus, kStatusIdle);
      }
    }
    s.sleep(kTurn);
  }
  // Set-up failures return before this line and never reach it.
  s.tray.hide();
  return {};
}

std::thread spawn_tray_thread(TrayReceiver messages, std::function<uint16_t()> portal_port) {
  return std::thread([messages = std::move(messages), portal_port = std::move(portal_port)]() mutable {
    platform::AppIndicatorTray tray;
    platform::XdgOpen browser;
    TrayServices services{tray, platform::desktop_notifier(), browser,
                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                          assets::logo_jpeg()};
    if (auto ran = run_tray_app(messages, portal_port, services); !ran)
      console::eprint("[tavrin-tray] Tray exited with error: {}\n", ran.error().message());
  });
}

}  // namespace tavrin::daemon
