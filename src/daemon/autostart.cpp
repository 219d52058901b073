/*
 * Registers and unregisters the tray-mode log-on entry: the functions taking a list first ask it
 * whether the entry is enabled, then install or uninstall only when that changes something, and
 * the functions without arguments build the user's XDG autostart list and entry for the running
 * executable first.
 */
#include "daemon/autostart.h"

#include "platform/programs.h"

namespace tavrin::daemon {

namespace {

// The command line is the executable followed by the entry's arguments, for example {app_path,
// "tray"}.
std::vector<std::string> command_of(const AutoStartEntry& entry) {
  std::vector<std::string> argv{entry.app_path};
  argv.insert(argv.end(), entry.args.begin(), entry.args.end());
  return argv;
}

struct UserList {
  platform::XdgAutostart list;
  AutoStartEntry entry;
};

// Fails with the first error from locating the executable or the autostart folder, and nothing is
// written then.
Result<UserList> user_list() {
  auto exe = TRY(platform::current_binary_path());
  auto folder = TRY(platform::XdgAutostart::default_folder());
  return UserList{platform::XdgAutostart(std::move(folder)), autostart_entry(std::move(exe))};
}

}  // namespace

AutoStartEntry autostart_entry(std::string app_path) {
  return AutoStartEntry{"tavrin", std::move(app_path), {"tray"}};
}

Result<bool> autostart_enabled(platform::Autostart& list, const AutoStartEntry& entry) {
  return list.is_enabled(entry.app_name);
}

Result<bool> autostart_add(platform::Autostart& list, const AutoStartEntry& entry) {
  if (TRY(autostart_enabled(list, entry))) return false;
  TRY_VOID(list.install(entry.app_name, command_of(entry)));
  return true;
}

Result<void> autostart_remove(platform::Autostart& list, const AutoStartEntry& entry) {
  if (!TRY(autostart_enabled(list, entry))) return {};
  return list.uninstall(entry.app_name);
}

Result<bool> autostart_add() {
  auto user = TRY(user_list());
  return autostart_add(user.list, user.entry);
}

Result<void> autostart_remove() {
  auto user = TRY(user_list());
  return autostart_remove(user.list, user.entry);
}

}  // namespace tavrin::daemon
