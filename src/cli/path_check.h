// Tells whether `tavrin` typed in a shell starts the running program, and how to put
// it on PATH when it does not.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::cli {

// Prints "PATH: tavrin binary found on PATH ✓" or a block with the commands
// that add the executable's folder to PATH; prints nothing when the executable's
// path is unknown.
void check_binary_on_path();

// The running executable, links resolved; none when it cannot be read.
std::optional<std::filesystem::path> executable_path();

// True when the process's PATH finds `exe` (a missing PATH, or one that is not
// UTF-8, counts as empty).
bool executable_on_path(const std::filesystem::path& exe);

// True when one ":"-separated entry of `path_variable` names the folder of `exe`
// (a trailing "/" ignored; empty entries never match), or holds a `tavrin` whose
// canonical path is `exe`: an install that links to the built program.
bool path_variable_finds(std::string_view path_variable, const std::filesystem::path& exe);

}  // namespace tavrin::cli
