// The two programs the build makes, installed side by side in one folder.
//
// `tavrin` is the program users run. The portal's HTTP layer, and the libraries it
// brings with it (cpp-httplib, OpenSSL's TLS library, Brotli and zlib: about a quarter
// of what starting a command costs), is linked only into the portal's program,
// `tavrin-portal`, which is the same program with that layer. So no other command
// loads them; the commands that serve the portal become that program at their start
// (portal/portal_api.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::platform {

inline constexpr std::string_view kProgramName = "tavrin";
inline constexpr std::string_view kPortalProgramName = "tavrin-portal";

// The running executable's full path, as the kernel has it (links resolved); fails
// with "Cannot determine binary path: {}" and the operating system's error.
Result<std::filesystem::path> running_executable();

// The full path of the program users run (invalid UTF-8 replaced by U+FFFD): the
// running executable, or the `tavrin` beside it when it is the portal's program.
Result<std::string> current_binary_path();

// The portal's program, beside the running executable.
Result<std::filesystem::path> portal_program_path();

}  // namespace tavrin::platform
