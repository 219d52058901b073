// Desktop notifications as the rest of the system sends them: a failure is
// written to standard error and never reaches the caller.
#pragma once

#include <string_view>

#include "platform/notifier.h"

namespace tavrin::daemon {

// Shows one notification through `notifier`; when that fails, writes
// "[tavrin-notify] Notification failed: {reason}\n" to standard error.
void send_notification(platform::Notifier& notifier, std::string_view title, std::string_view body);
// The same through the desktop notifier.
void send_notification(std::string_view title, std::string_view body);

}  // namespace tavrin::daemon
