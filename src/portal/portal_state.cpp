/*
 * Builds the state shared by requests from a data folder, by default ".tavrin" under the user's
 * home, or the current directory when there is none.
 */
#include "portal/portal_state.h"

#include "platform/home.h"

namespace tavrin::portal {

PortalState portal_state_for_user() {
  auto home = platform::home_dir();
  return portal_state_at((home ? *home : std::filesystem::path(".")) / ".tavrin");
}

PortalState portal_state_at(const std::filesystem::path& data_dir) {
  PortalState state;
  state.db_path = data_dir / "global_index.sqlite";
  state.data_dir = data_dir;
  return state;
}

}  // namespace tavrin::portal
