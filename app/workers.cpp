/*
 * Implements the pool with detached pthreads that share one State under a single mutex. submit
 * queues a task, then wakes an idle thread, starts a new one, or leaves the task for a thread
 * already running. Each thread loops in run, draining the queue, and ends after the idle time
 * without work or once closing is set and the queue is empty.
 */
#include "app/workers.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace folvane {

namespace {
constexpr auto idleLife = std::chrono::seconds(60);
}

struct WorkerPool::State {
  State(std::size_t max, std::size_t stack) : maxThreads(max), stackBytes(stack) {}

  const std::size_t maxThreads;
  const std::size_t stackBytes;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closing = false;

  static void* threadMain(void* state);
  void run();
};

void* WorkerPool::State::threadMain(void* state) {
  // Takes ownership of the heap copy of the shared_ptr made by submit, so State stays alive while
  // this thread runs, even after the pool is gone.
  std::unique_ptr<std::shared_ptr<State>> self(static_cast<std::shared_ptr<State>*>(state));
  (*self)->run();
  return nullptr;
}

void WorkerPool::State::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (!tasks.empty()) {
      std::function<void()> task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Tasks answer their own failures; nothing may end the thread.
      }
      // Destroys the task and its captures before the mutex is taken again, so their destructors
      // never run under the lock.
      task = nullptr;
      lock.lock();
      continue;
    }
    if (closing) break;
    ++idle;
    // False only when the idle time ran out with nothing queued and closing unset; the thread then
    // ends.
    bool woken = wake.wait_for(lock, idleLife, [this] { return !tasks.empty() || closing; });
    --idle;
    if (!woken) break;
  }
  // Still under the lock, so submit and threads() never see a stale count.
  --threads;
}

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t stackBytes)
    : state_(std::make_shared<State>(maxThreads, stackBytes)) {}

WorkerPool::~WorkerPool() {
  // Threads are detached and never joined: queued tasks still drain, then each thread sees closing
  // and ends.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->closing = true;
  state_->wake.notify_all();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threads;
}

bool WorkerPool::submit(std::function<void()> task) {
  State& state = *state_;
  std::unique_lock<std::mutex> lock(state.mutex);
  state.tasks.push_back(std::move(task));
  // Enough idle threads wait for every queued task, e.g. 2 idle and now 2 tasks, so waking one
  // suffices.
  if (state.tasks.size() <= state.idle) {
    state.wake.notify_one();
    return true;
  }
  if (state.threads < state.maxThreads) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
      pthread_attr_setstacksize(&attributes, state.stackBytes);
      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
      // Freed by threadMain, or just below when the thread fails to start.
      auto* handle = new std::shared_ptr<State>(state_);
      pthread_t thread;
      int err = pthread_create(&thread, &attributes, &State::threadMain, handle);
      pthread_attr_destroy(&attributes);
      if (err == 0) {
        ++state.threads;
        return true;
      }
      delete handle;
    }
  }
  if (state.threads > 0) return true;  // a running thread takes it in turn
  // No thread runs at all: drop the task just pushed, still last in the queue because the lock is
  // held.
  state.tasks.pop_back();
  return false;
}

}  // namespace folvane
