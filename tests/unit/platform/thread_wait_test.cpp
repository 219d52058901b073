/*
 * Checks file_being_opened, which gives the path a thread is blocked opening, or nothing when the
 * thread is in no open, has ended, or the id is 0.
 */
#include "platform/thread_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace tavrin::platform {
namespace {

TEST(FileBeingOpened, NamesTheFifoAThreadWaitsToOpen) {
  test::TempDir dir;
  const std::filesystem::path fifo = dir / "named pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // tid stays 0 until the reader sets it, and file_being_opened(0) gives nothing, so the wait
  // below also spans the time before the thread starts.
  std::atomic<int> tid{0};
  std::thread reader([&] {
    tid = static_cast<int>(::gettid());
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
  });
  EXPECT_TRUE(test::wait_until([&] { return file_being_opened(tid) == fifo.string(); },
                               std::chrono::seconds(60)));
  // A writer lets the open end; opened for reading and writing, it waits for no reader.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  reader.join();
  ::close(writer);
  // After the join the id names no live thread, so nothing is found.
  EXPECT_EQ(file_being_opened(tid), std::nullopt) << "the thread has ended";
}

TEST(FileBeingOpened, NothingForAThreadInNoOpen) {
  EXPECT_EQ(file_being_opened(static_cast<int>(::gettid())), std::nullopt);
  EXPECT_EQ(file_being_opened(0), std::nullopt);
}

}  // namespace
}  // namespace tavrin::platform
