// A failure the watch daemon meets again at each of its periodic looks (its
// ground once a second, its index file once a second, a kept change or commit
// every 2 s) for as long as the cause lasts: a folder it may not read, an index
// that cannot be reopened, writes that fail. Logged once when it starts and once
// when it ends, so an outage of an hour leaves two lines, not one per look.
//
// Only the edges are kept here; the caller logs them, with its own level and text.
#pragma once

#include <utility>

namespace tavrin::daemon {

class LastingFailure {
 public:
  // A look failed. True when this starts the failure: the caller logs it.
  bool failed() { return !std::exchange(failing_, true); }
  // A look worked. True when this ends a failure: the caller logs its end.
  bool worked() { return std::exchange(failing_, false); }
  bool failing() const { return failing_; }

 private:
  bool failing_ = false;
};

}  // namespace tavrin::daemon
