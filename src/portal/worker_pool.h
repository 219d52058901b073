// A fixed set of worker threads with a bounded queue of jobs. A job is offered, never
// forced on it: when every worker is busy and the queue is full, try_enqueue() says so
// at once instead of waiting, and the caller keeps the job until a worker is free. So
// the thread that hands out work (the portal's connection loop) never stops to wait,
// and accepting and reading other clients goes on while the workers are busy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::portal {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t max_queued);
  ~WorkerPool() { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` for the next free worker; false, and `job` untouched, when the queue
  // is full or the pool is shutting down.
  bool try_enqueue(std::function<void()>& job);
  // Runs the jobs already queued, then ends the workers and joins them.
  void shutdown();

 private:
  void work();

  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tavrin::portal
