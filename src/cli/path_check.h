// Tells whether the running program's folder is on PATH, and how to put it there.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::cli {

// Prints "PATH: tavrin binary found on PATH ✓" or a block with the commands
// that add the folder to PATH; prints nothing when the executable's path is unknown.
void check_binary_on_path();

// The folder of the running executable; none when it cannot be read.
std::optional<std::filesystem::path> executable_folder();

// True when `folder` is an entry of the process's PATH (a missing PATH, or one
// that is not UTF-8, counts as empty).
bool folder_on_path(const std::filesystem::path& folder);

// True when one ":"-separated entry of `path_variable` names `folder`
// (a trailing "/" ignored; empty entries never match).
bool path_variable_contains(std::string_view path_variable, const std::filesystem::path& folder);

}  // namespace tavrin::cli
