// Programs started at the user's log-on.
//
// The desktop session starts every entry of the XDG autostart folder
// ($XDG_CONFIG_HOME/autostart, by default ~/.config/autostart) when the user
// logs on. An entry named N is the file N.desktop there:
//
//   [Desktop Entry]
//   Type=Application
//   Name=...
//   Exec="/path/to/program" arg
//   X-GNOME-Autostart-enabled=true
//
// Session managers record that the user switched an entry off by writing
// X-GNOME-Autostart-enabled=false (or Hidden=true) into it, so an entry that is
// present but carries either is registered yet not enabled.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::platform {

// The per-user list of programs started at log-on.
class Autostart {
 public:
  virtual ~Autostart() = default;

  // Whether the entry `name` is registered and not switched off; an error when
  // the list itself cannot be read (an entry that is absent or unreadable is "no").
  virtual Result<bool> is_enabled(std::string_view name) = 0;
  // Registers `name` to run `argv` at log-on, enabled, replacing an entry of that
  // name; an error names what could not be created or written.
  virtual Result<void> install(std::string_view name, const std::vector<std::string>& argv) = 0;
  // Deletes the entry `name`; succeeds when there is none, else an error.
  virtual Result<void> uninstall(std::string_view name) = 0;
};

// The XDG autostart folder of one user.
class XdgAutostart : public Autostart {
 public:
  explicit XdgAutostart(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // $XDG_CONFIG_HOME/autostart when that variable is an absolute path, else
  // <home>/.config/autostart; fails with "Cannot determine home directory".
  static Result<std::filesystem::path> default_folder();

  Result<bool> is_enabled(std::string_view name) override;
  Result<void> install(std::string_view name, const std::vector<std::string>& argv) override;
  Result<void> uninstall(std::string_view name) override;

  std::filesystem::path entry_path(std::string_view name) const;

 private:
  std::filesystem::path folder_;
};

// An in-memory list for tests. `unreadable` makes every call fail as a list
// that cannot be opened does.
class FakeAutostart : public Autostart {
 public:
  struct Entry {
    std::vector<std::string> argv;
    bool enabled = true;
  };

  Result<bool> is_enabled(std::string_view name) override;
  Result<void> install(std::string_view name, const std::vector<std::string>& argv) override;
  Result<void> uninstall(std::string_view name) override;

  std::map<std::string, Entry, std::less<>> entries;
  std::optional<std::string> unreadable;
  int writes = 0;
};

// The value of an Exec key that runs `argv`: the program always in double
// quotes, other arguments quoted only when they need it, with the quoting,
// "%" and string escapes of the Desktop Entry specification.
std::string desktop_exec_value(const std::vector<std::string>& argv);

}  // namespace tavrin::platform
