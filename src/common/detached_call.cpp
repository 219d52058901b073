#include "common/detached_call.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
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

namespace {

// The threads that run calls. A thread that has run its call waits for the next
// one, so a call is handed to a thread already running (a thread made anew waits
// far longer for a processor on a busy machine); one is made when none is free, so
// a call that never returns holds its thread alone. A few free threads are kept.
// The pool lives as long as the process: its threads may wait on it to the end.
class Workers {
 public:
  struct Task {
    std::shared_ptr<DetachedCall::State> state;
    std::function<void()> work;
  };

  void run(Task task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() > free_) std::thread([this] { serve(); }).detach();
    else ready_.notify_one();
  }

 private:
  static constexpr size_t kKeptFree = 2;

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++free_;
      ready_.wait(lock, [&] { return !queue_.empty(); });
      --free_;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      perform(task);
      task = {};  // what the work holds goes with it, on this thread
      lock.lock();
      if (free_ >= kKeptFree) return;
    }
  }

  static void perform(Task& task) {
    {
      std::lock_guard lock(task.state->mutex);
      task.state->thread_id = static_cast<int>(::gettid());
    }
    std::exception_ptr thrown;
    try {
      task.work();
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(task.state->mutex);
    task.state->done = true;
    task.state->thrown = thrown;
    task.state->changed.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  size_t free_ = 0;  // threads waiting for a call
};

Workers& workers() {
  static Workers* const pool = new Workers;  // never destroyed: see above
  return *pool;
}

}  // namespace

DetachedCall::DetachedCall(std::function<void()> work) : state_(std::make_shared<State>()) {
  workers().run({state_, std::move(work)});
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
