// A password typed at the terminal, not shown while it is typed.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::platform {

// Writes "<title>: " to standard error and reads one line from standard input with the
// terminal's echo off (restored afterwards, also when the prompt is interrupted); an
// empty entry asks again. Errors: "not a terminal" when standard error or standard
// input is not one, "no input" when the input ends first.
Result<std::string> prompt_hidden(std::string_view title);

}  // namespace tavrin::platform
