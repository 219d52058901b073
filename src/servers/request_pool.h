// The threads that run the TCP server's request handlers, apart from the threads
// that move bytes.
//
// A handler blocks for as long as its database work takes (a heavy search up to its
// time budget). Run on a fixed set of threads, a few clients sending heavy requests
// would occupy every thread and leave a light request of another client waiting for
// one; here a job that finds no idle thread gets a new one, up to `max_threads`, so
// the system shares the processors between the requests instead. Threads live until
// the pool ends; beyond the limit jobs wait in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::servers {

class RequestPool {
 public:
  explicit RequestPool(size_t max_threads);
  // Waits for the jobs that are running; jobs still waiting are dropped unrun.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  void post(std::function<void()> job);

 private:
  void work();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrin::servers
