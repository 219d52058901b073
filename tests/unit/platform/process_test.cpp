/*
 * Checks pid_is_running against the parent, the test process itself, the pids 0 and 4294967295,
 * and a child that has ended but is not yet reaped.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::platform {
namespace {

TEST(PidIsRunning, OwnProcessAndMissingProcessesDoNotCount) {
  EXPECT_TRUE(pid_is_running(static_cast<uint32_t>(::getppid())));
  // The calling process is reported as not running, though the parent is.
  EXPECT_FALSE(pid_is_running(static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(pid_is_running(0));
  EXPECT_FALSE(pid_is_running(4294967295u));
}

TEST(PidIsRunning, AnEndedChildNotYetReapedDoesNotCount) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info{};
  // Waits for the end without reaping: the child stays a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  // A zombie still holds its pid but does not count; the waitpid after this reaps it.
  EXPECT_FALSE(pid_is_running(static_cast<uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tavrin::platform
