#include "portal/request_head.h"

namespace tavrin::portal {

HeadState RequestHeadScanner::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (state_ != HeadState::Partial) break;
    if (++seen_ > limit_) {
      state_ = HeadState::TooLong;
      break;
    }
    // The last bytes against "\n\r\n": a "\n" always starts a match afresh.
    if (c == '\n') {
      if (matched_ == 2) state_ = HeadState::Whole;
      matched_ = 1;
    } else {
      matched_ = (c == '\r' && matched_ == 1) ? 2 : 0;
    }
  }
  return state_;
}

void RequestHeadScanner::reset() {
  seen_ = 0;
  matched_ = 0;
  state_ = HeadState::Partial;
}

}  // namespace tavrin::portal
