/*
 * Turns SIGINT and SIGTERM into a stop flag and a byte written to a self-pipe, so a waiter blocked
 * in poll wakes at once. install sets the handlers once per process; wait_for then checks the flag
 * and sleeps on the pipe until its deadline.
 */
#include "platform/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace tavrin::platform {

namespace {

std::atomic<bool> g_stop_requested{false};
int g_wake_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  // errno is saved so the handler's write cannot change it under the code it interrupted.
  const int saved = errno;
  g_stop_requested.store(true);
  const char byte = 1;
  // The pipe is non-blocking, so when it is full the write fails instead of blocking the handler;
  // the flag is already set.
  [[maybe_unused]] ssize_t ignored = ::write(g_wake_pipe[1], &byte, 1);
  errno = saved;
}

Result<void> install_handlers() {
  if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail_errno(errno);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM})
    if (::sigaction(sig, &action, nullptr) != 0) return fail_errno(errno);
  return {};
}

void drain_wake_pipe() {
  char buf[64];
  while (::read(g_wake_pipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

Result<TerminationSignals*> TerminationSignals::install() {
  static std::once_flag once;
  static Result<void> installed;
  // A failure of install_handlers is kept, so every later call returns the same error.
  std::call_once(once, [] { installed = install_handlers(); });
  if (!installed) return fail(installed.error());
  static TerminationSignals signals;
  return &signals;
}

bool TerminationSignals::wait_for(std::chrono::milliseconds timeout) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    if (g_stop_requested.load()) return true;
    // Rounded up so that less than a millisecond left still waits instead of ending early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wake{g_wake_pipe[0], POLLIN, 0};
    // The drained byte only wakes the loop; the flag, checked at the top, decides.
    if (::poll(&wake, 1, static_cast<int>(left.count())) > 0) drain_wake_pipe();
  }
}

bool FakeStopSignal::wait_for(std::chrono::milliseconds timeout) {
  timeouts.push_back(timeout);
  // Stops once requested or after remaining_ calls have returned false; every call records its
  // timeout. Example: with remaining_ 2 the calls return false, false, true.
  if (requested_ || remaining_ == 0) return true;
  --remaining_;
  return false;
}

}  // namespace tavrin::platform
