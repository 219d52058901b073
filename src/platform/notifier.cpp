#include "platform/notifier.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "platform/desktop_api.h"

namespace tavrin::platform {

namespace {

// GLib finds the session bus through DBUS_SESSION_BUS_ADDRESS or the socket
// $XDG_RUNTIME_DIR/bus; failing both it would try to launch a bus of its own,
// which a notification must never do.
bool session_bus_reachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st;
  std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// libnotify keeps process-wide state that it does not guard itself.
std::mutex& libnotify_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<void> LibnotifyNotifier::show(std::string_view title, std::string_view body) {
  if (!session_bus_reachable())
    return fail("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  const NotifyApi& api = *TRY(notify_api());
  std::lock_guard lock(libnotify_mutex());
  if (!api.notify_is_initted() && !api.notify_init(kAppName)) return fail("notify_init failed");
  std::string summary(title), text(body);
  NotifyNotification* note =
      api.notify_notification_new(summary.c_str(), text.c_str(), kIconName);
  if (!note) return fail("cannot create a notification");
  GError* error = nullptr;
  gboolean shown = api.notify_notification_show(note, &error);
  api.g_object_unref(note);
  if (shown) return {};
  return fail(take_error_message(api, error, "the notification service refused it"));
}

Result<void> FakeNotifier::show(std::string_view title, std::string_view body) {
  if (refuse) return fail(*refuse);
  shown.emplace_back(std::string(title), std::string(body));
  return {};
}

Notifier& desktop_notifier() {
  static LibnotifyNotifier notifier;
  return notifier;
}

}  // namespace tavrin::platform
