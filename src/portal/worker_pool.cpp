/*
 * Runs queued jobs on a fixed set of threads. try_enqueue adds a job under the mutex and wakes one
 * worker, and each worker takes jobs in arrival order and runs them unlocked. shutdown sets
 * stopping_ so the workers drain the queue and exit.
 */
#include "portal/worker_pool.h"

#include <utility>

namespace tavrin::portal {

WorkerPool::WorkerPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

bool WorkerPool::try_enqueue(std::function<void()>& job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || jobs_.size() >= max_queued_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      // Stopping does not end a worker while jobs remain; it returns only once the queue is empty.
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tavrin::portal
