// Waiting out another process's write lock on an index, for writers that must
// not fail because someone else writes (power-up beside a running `watch`).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>

#include "common/error.h"

namespace tavrin::store {

// True when the error, or one of its causes, is SQLite's "database is locked":
// another process held the write lock longer than the busy timeout.
bool is_busy_error(const Error& error);

// How long a bulk writer (power-up) keeps trying a write that meets a locked
// index before it gives up.
inline constexpr std::chrono::milliseconds kBusyRetryBound{120000};

// Runs `attempt` (a whole transaction, rolled back on failure) again while it
// fails only because the database is locked, pausing a little longer each
// time, until `bound` has passed; then gives its last result.
template <typename F>
auto retry_while_busy(F&& attempt, std::chrono::milliseconds bound = kBusyRetryBound)
    -> std::invoke_result_t<F&> {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds pause{20};
  for (;;) {
    auto result = attempt();
    if (result || !is_busy_error(result.error()) || std::chrono::steady_clock::now() >= deadline)
      return result;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

}  // namespace tavrin::store
