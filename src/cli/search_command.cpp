#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_search(const Search&) { return fail(not_built("search")); }

}  // namespace tavrin::cli
