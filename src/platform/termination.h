// A clean end on SIGTERM or SIGINT for a long-running command.
//
// While a TerminationWatch lives, the two signals are blocked in every thread made
// after it and taken by a thread of its own, which runs the registered action (once;
// a later signal does nothing more). Make it before any other thread, so that none of
// them can take the signal with its default action.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <signal.h>

namespace tavrin::platform {

class TerminationWatch {
 public:
  TerminationWatch();
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // Sets the action; it runs at once when a signal has already come.
  void on_termination(std::function<void()> action);
  bool requested() const { return requested_; }

 private:
  void watch();

  sigset_t signals_{};
  sigset_t previous_mask_{};
  std::mutex mu_;
  std::function<void()> action_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> closing_{false};
  std::thread watcher_;
};

}  // namespace tavrin::platform
