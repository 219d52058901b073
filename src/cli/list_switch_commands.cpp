#include "cli/handlers.h"

namespace tavrin::cli {

Result<void> run_list(const List&) { return fail(not_built("list")); }

Result<void> run_switch(const Switch&) { return fail(not_built("switch")); }

}  // namespace tavrin::cli
