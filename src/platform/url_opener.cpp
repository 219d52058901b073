#include "platform/url_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace tavrin::platform {

Result<void> XdgOpen::open(std::string_view url) {
  std::string program = "xdg-open", address(url);
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (err != 0) return fail(Error::from_errno(err).context("Cannot start xdg-open"));
  // xdg-open may run as long as the browser it starts; nobody waits on it here.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace tavrin::platform
