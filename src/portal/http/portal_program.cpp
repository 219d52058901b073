// Linked into the portal's program, which serves the portal itself.
#include "portal/portal_api.h"

namespace tavrin::portal {

Result<void> become_portal_program(char**) { return {}; }

}  // namespace tavrin::portal
