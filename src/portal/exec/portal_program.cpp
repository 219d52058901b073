// Linked into `tavrin`, which has no HTTP layer: the commands that serve the portal
// run in the portal's program instead (platform/programs.h).
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/programs.h"
#include "portal/portal_api.h"

namespace tavrin::portal {

Result<void> become_portal_program(char** argv) {
  const std::filesystem::path program = TRY(platform::portal_program_path());
  std::fflush(nullptr);
  ::execv(program.c_str(), argv);
  return fail("Cannot run the portal's program {}: {}", program.string(),
              Error::from_errno(errno).message());
}

// Not reached: the commands that serve the portal have become the portal's program
// before they get here.
Result<void> start_portal(uint16_t, const ListeningSink&) {
  return fail("The portal is served by the program {} beside this one", platform::kPortalProgramName);
}

}  // namespace tavrin::portal
