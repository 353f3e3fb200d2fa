// The threads that run requests.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace folvane {

// Runs tasks on at most `maxThreads` threads, started as they are needed and
// ended after a minute without work. Tasks beyond the cap wait their turn.
// A thread that the system refuses to start is not an error as long as
// another one runs; the pool never ends the process. Destroying the pool
// lets its idle threads go; a task still running finishes first.
class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::size_t stackBytes);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when no thread runs and none could be started (the
  // task is dropped then).
  bool submit(std::function<void()> task);

  std::size_t threads() const;

 private:
  struct State;
  // Shared with the threads, which may outlive the pool by a task.
  std::shared_ptr<State> state_;
};

}  // namespace folvane
