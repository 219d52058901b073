#include "platform/process.h"

#include <unistd.h>

#include <string>

#include "common/fs.h"

namespace tavrin::platform {

bool pid_is_running(uint32_t pid) {
  if (pid == 0 || pid == static_cast<uint32_t>(::getpid())) return false;
  // A killed process stays a zombie until its parent reaps it; it runs no more.
  // The state letter follows the last ')' (the command name may hold one).
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace tavrin::platform
