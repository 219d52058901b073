#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_link_deps(const LinkDeps&) { return fail(not_built("link-deps")); }

}  // namespace tavrin::cli
