// The portal's worker pool: a job offered when every worker is busy and the queue is
// full is refused at once, so the thread that offers it never stops to wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "portal/worker_pool.h"

namespace tavrin::portal {
namespace {

TEST(WorkerPool, AJobBeyondTheWorkersAndTheQueueIsRefusedAtOnce) {
  WorkerPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};

  std::function<void()> busy = [&] {
    started.set_value();
    released.wait();
    ++ran;
  };
  ASSERT_TRUE(pool.try_enqueue(busy));
  started.get_future().wait();  // the one worker is taken
  std::function<void()> queued = [&] { ++ran; };
  EXPECT_TRUE(pool.try_enqueue(queued));
  std::function<void()> refused = [&] { ++ran; };
  EXPECT_FALSE(pool.try_enqueue(refused));
  EXPECT_TRUE(static_cast<bool>(refused)) << "a refused job stays with the caller";

  release.set_value();
  pool.shutdown();  // runs what was queued
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace tavrin::portal
