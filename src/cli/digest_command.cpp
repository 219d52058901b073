#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_digest(const Digest&) { return fail(not_built("digest")); }

}  // namespace tavrin::cli
