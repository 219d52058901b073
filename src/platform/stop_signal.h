// Waiting that ends early when the process is asked to stop.
//
// Long-running loops that should end cleanly (status 0, output complete) when
// the user presses Ctrl-C or a supervisor sends SIGTERM wait through a
// StopSignal instead of sleeping, so a stop request ends the wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <vector>

#include "common/error.h"

namespace tavrin::platform {

class StopSignal {
 public:
  virtual ~StopSignal() = default;
  // Waits up to `timeout`; true as soon as a stop has been requested (also one
  // requested before the call), false when the time ran out.
  virtual bool wait_for(std::chrono::milliseconds timeout) = 0;
};

// SIGINT and SIGTERM as stop requests. The process-wide handlers are installed
// by the first install() and stay for the life of the process; the handler
// only sets a flag and writes one byte to a pipe, so it is async-signal-safe
// and works whichever thread receives the signal.
class TerminationSignals : public StopSignal {
 public:
  // Fails with the operating-system error when the pipe or a handler cannot be set up.
  static Result<TerminationSignals*> install();
  bool wait_for(std::chrono::milliseconds timeout) override;

 private:
  TerminationSignals() = default;
};

// A stop for tests: the first `timeouts_before_stop` waits return at once as if
// their time ran out, the next one reports a stop; request() stops at once.
class FakeStopSignal : public StopSignal {
 public:
  explicit FakeStopSignal(size_t timeouts_before_stop) : remaining_(timeouts_before_stop) {}
  bool wait_for(std::chrono::milliseconds timeout) override;
  void request() { requested_ = true; }

  std::vector<std::chrono::milliseconds> timeouts;  // of every wait, in order

 private:
  size_t remaining_;
  std::atomic<bool> requested_{false};
};

}  // namespace tavrin::platform
