/*
 * Reads the running executable's path from /proc/self/exe and derives from it the paths of the two
 * programs that sit beside each other.
 */
#include "platform/programs.h"

#include <unistd.h>

#include <cerrno>

#include "common/utf8.h"

namespace tavrin::platform {

Result<std::filesystem::path> running_executable() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail("Cannot determine binary path: {}", Error::from_errno(errno).message());
    // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
    // may be cut: the buffer doubles and it reads again. Example: a 300-byte path fills 256 bytes,
    // then fits in 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> current_binary_path() {
  std::filesystem::path exe = TRY(running_executable());
  // When running as the portal's program, the user's program is the sibling file named tavrin.
  if (exe.filename() == kPortalProgramName) exe.replace_filename(kProgramName);
  return lossy_utf8(exe.string());
}

Result<std::filesystem::path> portal_program_path() {
  return TRY(running_executable()).replace_filename(kPortalProgramName);
}

}  // namespace tavrin::platform
