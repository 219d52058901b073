/*
 * Hands a notification to a notifier and turns any failure into one standard-error line, so
 * callers get no result to check.
 */
#include "daemon/notify.h"

#include "common/console.h"

namespace tavrin::daemon {

void send_notification(platform::Notifier& notifier, std::string_view title, std::string_view body) {
  if (auto shown = notifier.show(title, body); !shown)
    console::eprint("[tavrin-notify] Notification failed: {}\n", shown.error().message());
}

void send_notification(std::string_view title, std::string_view body) {
  // The desktop notifier is fetched anew on each call.
  send_notification(platform::desktop_notifier(), title, body);
}

}  // namespace tavrin::daemon
