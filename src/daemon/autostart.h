// Registration of tray mode as a program started at the user's log-on.
//
// One entry named "tavrin" runs the executable with the argument "tray". An
// entry that is already there counts as registered whatever program it names:
// a later registration from another path leaves the first one in place, and
// removal deletes it all the same. An entry the user switched off counts as not
// registered, so adding rewrites it enabled and removing leaves it alone.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/autostart.h"

namespace tavrin::daemon {

struct AutoStartEntry {
  std::string app_name;           // "tavrin"
  std::string app_path;           // the executable
  std::vector<std::string> args;  // {"tray"}
};

AutoStartEntry autostart_entry(std::string app_path);

// Whether the entry is registered and enabled; the list's read error otherwise.
Result<bool> autostart_enabled(platform::Autostart& list, const AutoStartEntry& entry);
// True when the entry was written now, false when it was already enabled (then
// nothing is written).
Result<bool> autostart_add(platform::Autostart& list, const AutoStartEntry& entry);
// Deletes the entry when it is enabled; does nothing otherwise.
Result<void> autostart_remove(platform::Autostart& list, const AutoStartEntry& entry);

// The same on the user's XDG autostart folder for the running executable.
Result<bool> autostart_add();
Result<void> autostart_remove();

}  // namespace tavrin::daemon
