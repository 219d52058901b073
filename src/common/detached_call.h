// Work that may block for good, run on a thread of its own and waited for with a
// limit.
//
// A thread blocked in a system call (an open() of a FIFO that no writer will ever
// open) can be neither stopped nor joined. One that outlives its limit is left
// running, detached: it holds the work and the state it reports to by itself, so
// it may finish at any later time, after its caller has gone, or end with the
// process. The work must therefore own everything it touches (captured by value or
// by shared pointer), never a reference into its caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tavrin {

class DetachedCall {
 public:
  // Starts `work` at once on a thread of its own: a thread that has run an earlier
  // call and is free, or a new one. Throws std::system_error when none can be made.
  explicit DetachedCall(std::function<void()> work);

  // Waits until the work has returned, at most `limit`; whether it has. An
  // exception the work let out is thrown here once it has returned.
  bool wait_for(std::chrono::milliseconds limit) const;
  // Whether the work has returned.
  bool done() const;
  // The kernel's id of the thread (gettid()), or 0 before it has started.
  int thread_id() const;

  // What the work's thread reports (its id, its end), shared with that thread.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin
