/*
 * Returns store::require_project_root() when store/project_manager.h can be included, and
 * otherwise fails with a fixed message.
 */
#include "servers/project_root.h"

#if __has_include("store/project_manager.h")
#include "store/project_manager.h"
#define TAVRIN_HAVE_PROJECT_MANAGER 1
#endif

namespace tavrin::servers {

Result<std::filesystem::path> resolve_project_root() {
#ifdef TAVRIN_HAVE_PROJECT_MANAGER
  return store::require_project_root();
#else
  return fail("Project root resolution is not available in this build yet");
#endif
}

}  // namespace tavrin::servers
