/*
 * Finds the user's home folder and the .tavrin folder under it, and creates the latter with
 * owner-only access when asked.
 */
#include "platform/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tavrin::platform {

Result<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated as unset and falls back to the passwd entry.
  if (home && *home) return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return fail("Cannot determine home directory");
}

Result<std::filesystem::path> user_tavrin_dir() { return TRY(home_dir()) / ".tavrin"; }

Result<std::filesystem::path> ensure_user_tavrin_dir() {
  auto dir = TRY(user_tavrin_dir());
  std::error_code ec;
  // Errors here are ignored; the mkdir below reports the failure.
  std::filesystem::create_directories(dir.parent_path(), ec);
  // mkdir creates the folder with mode 0700, less the umask; a folder that already exists keeps
  // its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno);
  // EEXIST also covers a file of that name, hence this check.
  if (!std::filesystem::is_directory(dir, ec))
    return fail("{} exists and is not a directory", dir.string());
  return dir;
}

}  // namespace tavrin::platform
