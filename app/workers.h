// The threads that run requests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace folvane {

// Runs tasks on at most `maxThreads` threads, started as they are needed and
// ended after a minute without work. Tasks beyond the cap wait their turn.
// A thread that the system refuses to start is not an error as long as
// another one runs; the pool never ends the process.
class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::size_t stackBytes);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when no thread runs and none could be started (the
  // task is dropped then).
  bool submit(std::function<void()> task);

  std::size_t threads() const;

 private:
  static void* threadMain(void* pool);
  void run();
  bool startThread();

  const std::size_t maxThreads_;
  const std::size_t stackBytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace folvane
