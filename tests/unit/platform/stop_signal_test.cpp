/*
 * Checks TerminationSignals: installing it, a wait that times out before any signal, and a SIGTERM
 * that ends a later wait and makes every wait after it return true at once.
 */
#include "platform/stop_signal.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

TEST(TerminationSignals, ASignalEndsTheWaitAndStaysRequested) {
  auto signals = TerminationSignals::install();
  ASSERT_TRUE(signals) << signals.error().full();
  EXPECT_FALSE((*signals)->wait_for(20ms));
  ASSERT_EQ(std::raise(SIGTERM), 0);  // handled: the test process lives on
  EXPECT_TRUE((*signals)->wait_for(60s));
  EXPECT_TRUE((*signals)->wait_for(0ms));
}

}  // namespace
}  // namespace tavrin::platform
