#include "portal/portal_state.h"

#include "platform/home.h"

namespace tavrin::portal {

PortalState portal_state_for_user() {
  auto home = platform::home_dir();
  return portal_state_at((home ? *home : std::filesystem::path(".")) / ".tavrin");
}

PortalState portal_state_at(const std::filesystem::path& data_dir) {
  return PortalState{data_dir / "global_index.sqlite", data_dir, {}};
}

}  // namespace tavrin::portal
