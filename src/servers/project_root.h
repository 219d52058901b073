// The project root a server binds to: found once, before serving.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tavrin::servers {

// The nearest folder at or above the current directory that holds `.tavrin`, or the
// guidance error that names "tavrin init" and "tavrin switch <name>".
Result<std::filesystem::path> resolve_project_root();

}  // namespace tavrin::servers
