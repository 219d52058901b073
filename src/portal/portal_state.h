// What every portal request shares, read-only: where the per-user files live.
#pragma once

#include <chrono>
#include <filesystem>

namespace tavrin::portal {

struct PortalState {
  std::filesystem::path db_path;   // <data_dir>/global_index.sqlite
  std::filesystem::path data_dir;  // <profile>/.tavrin
  // How long one hub write may wait for `sessions.db` to be free (other writers of
  // this server and of other processes) before it is answered as busy.
  std::chrono::milliseconds hub_write_limit{30000};
};

// The state of the user running the process. When the profile folder cannot be
// determined the current directory stands in for it (a relative ".tavrin"). The paths
// are only computed: nothing is created or checked.
PortalState portal_state_for_user();
// The state for a data folder given outright (tests).
PortalState portal_state_at(const std::filesystem::path& data_dir);

}  // namespace tavrin::portal
