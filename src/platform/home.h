// The user's profile folder and the per-user ".tavrin" folder inside it.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tavrin::platform {

// $HOME when set and non-empty, else the passwd entry's home;
// fails with "Cannot determine home directory".
Result<std::filesystem::path> home_dir();
// <home>/.tavrin (not created).
Result<std::filesystem::path> user_tavrin_dir();
// Creates <home>/.tavrin with mode 0700 when missing and returns it.
Result<std::filesystem::path> ensure_user_tavrin_dir();

}  // namespace tavrin::platform
