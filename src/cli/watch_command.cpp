#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_watch(const std::optional<std::string>&, bool) { return fail(not_built("watch")); }

}  // namespace tavrin::cli
