#include "platform/thread_wait.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <sstream>

#include "common/fs.h"

namespace tavrin::platform {

namespace {

// The NUL-terminated text at `address` in this process's memory, at most `max`
// bytes; read page by page with process_vm_readv, so an address that is no longer
// mapped (the call has returned meanwhile) gives none instead of a fault.
std::optional<std::string> text_at(uintptr_t address, size_t max) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string text;
  while (text.size() < max) {
    const size_t chunk = page - address % page;
    std::string buffer(chunk, '\0');
    iovec local{buffer.data(), chunk};
    iovec remote{reinterpret_cast<void*>(address), chunk};
    if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(chunk))
      return std::nullopt;
    const size_t end = buffer.find('\0');
    text.append(buffer, 0, end);
    if (end != std::string::npos) return text;
    address += chunk;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> file_being_opened(int thread_id) {
  if (thread_id <= 0) return std::nullopt;
  // "<number> <arg1> ... <arg6> <stack> <pc>" while the thread is in a call,
  // "running" or "-1 ..." otherwise.
  auto line = read_file("/proc/self/task/" + std::to_string(thread_id) + "/syscall");
  if (!line) return std::nullopt;
  std::istringstream fields(*line);
  long number = -1;
  std::array<uintptr_t, 2> args{};
  if (!(fields >> number >> std::hex >> args[0] >> args[1])) return std::nullopt;
  size_t path_arg = 0;
  if (number == SYS_openat) {
    path_arg = 1;
#ifdef SYS_open
  } else if (number == SYS_open) {
    path_arg = 0;
#endif
  } else {
    return std::nullopt;
  }
  return text_at(args[path_arg], 4096);
}

}  // namespace tavrin::platform
