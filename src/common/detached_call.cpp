#include "common/detached_call.h"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tavrin {

struct DetachedCall::State {
  std::mutex mutex;
  std::condition_variable changed;
  int thread_id = 0;
  bool done = false;
  std::exception_ptr thrown;
};

DetachedCall::DetachedCall(std::function<void()> work) : state_(std::make_shared<State>()) {
  std::thread([state = state_, work = std::move(work)] {
    {
      std::lock_guard lock(state->mutex);
      state->thread_id = static_cast<int>(::gettid());
    }
    std::exception_ptr thrown;
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->thrown = thrown;
    state->changed.notify_all();
  }).detach();
}

bool DetachedCall::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, limit, [&] { return state_->done; })) return false;
  if (state_->thrown) std::rethrow_exception(state_->thrown);
  return true;
}

bool DetachedCall::done() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

int DetachedCall::thread_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->thread_id;
}

}  // namespace tavrin
