#include "common/detached_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(DetachedCall, WorkThatReturnsIsWaitedFor) {
  auto result = std::make_shared<int>(0);
  DetachedCall call([result] { *result = 42; });
  ASSERT_TRUE(call.wait_for(60s));
  EXPECT_TRUE(call.done());
  EXPECT_EQ(*result, 42);
  EXPECT_GT(call.thread_id(), 0);
}

TEST(DetachedCall, AnExceptionOfTheWorkIsThrownToTheWaiter) {
  DetachedCall call([] { throw std::runtime_error("from the work"); });
  EXPECT_THROW(call.wait_for(60s), std::runtime_error);
}

// Work that outlives its limit, and its caller, goes on with what it owns and
// ends once it can.
TEST(DetachedCall, WorkThatWaitsOutlivesItsLimitAndItsCaller) {
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> released = release->get_future().share();
  {
    DetachedCall call([released, ended] {
      released.wait();
      *ended = true;
    });
    EXPECT_FALSE(call.wait_for(10ms));
    EXPECT_FALSE(call.done());
    EXPECT_GT(call.thread_id(), 0);
  }
  release->set_value();
  const auto guard = std::chrono::steady_clock::now() + 60s;
  while (!*ended && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*ended);
}

// A call that never returns holds its thread alone: calls after it still run.
TEST(DetachedCall, CallsAfterOneThatWaitsStillRun) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  DetachedCall waiting([released] { released.wait(); });
  for (int i = 0; i < 3; ++i) {
    DetachedCall quick([] {});
    EXPECT_TRUE(quick.wait_for(60s)) << i;
    EXPECT_NE(quick.thread_id(), waiting.thread_id());
  }
  EXPECT_FALSE(waiting.done());
  release->set_value();
  EXPECT_TRUE(waiting.wait_for(60s));
}

}  // namespace
}  // namespace tavrin
