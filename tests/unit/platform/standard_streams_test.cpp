#include "platform/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/test_support.h"

namespace tavrin::platform {
namespace {

// With the three streams closed, a file opened afterwards never takes one of their
// slots, and the streams still act as closed ones: a read meets end of input, a
// write fails as on a closed descriptor.
TEST(StandardStreams, ClosedOnesAreFilledAndStillActClosed) {
  test::TempDir dir;
  const std::string file = (dir / "opened-after").string();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int stream = 0; stream <= 2; ++stream) ::close(stream);
        fill_closed_standard_streams();
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        char byte;
        const bool input_ended = ::read(0, &byte, 1) == 0;
        const bool writes_fail = ::write(1, "x", 1) == -1 && errno == EBADF &&
                                 ::write(2, "x", 1) == -1 && errno == EBADF;
        std::_Exit(fd > 2 && input_ended && writes_fail ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::platform
