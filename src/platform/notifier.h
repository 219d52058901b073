// Desktop notifications.
//
// The real notifier talks to the desktop's notification service over the
// D-Bus session bus through libnotify, under the application name "TAVRIN"
// with the icon-theme name "dialog-warning". Without a session bus it fails at
// once instead of letting GLib try to start one. libnotify is loaded by the
// first notification that finds a session bus (see desktop_api.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavrin::platform {

// Puts one notification (a title and a body) in front of the user.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands the notification over and returns without waiting for the user; an
  // error carries the facility's text when it is refused or cannot be reached.
  virtual Result<void> show(std::string_view title, std::string_view body) = 0;
};

// libnotify over the D-Bus session bus. Safe to call from several threads.
class LibnotifyNotifier : public Notifier {
 public:
  static constexpr const char* kAppName = "TAVRIN";
  static constexpr const char* kIconName = "dialog-warning";

  Result<void> show(std::string_view title, std::string_view body) override;
};

// Records notifications in memory. `refuse` makes every call fail with that text.
class FakeNotifier : public Notifier {
 public:
  Result<void> show(std::string_view title, std::string_view body) override;

  std::vector<std::pair<std::string, std::string>> shown;  // title, body
  std::optional<std::string> refuse;
};

// The process's desktop notifier (a LibnotifyNotifier).
Notifier& desktop_notifier();

}  // namespace tavrin::platform
