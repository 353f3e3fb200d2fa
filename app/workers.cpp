#include "app/workers.h"

#include <pthread.h>

#include <chrono>

namespace folvane {

namespace {
constexpr auto idleLife = std::chrono::seconds(60);
}

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t stackBytes)
    : maxThreads_(maxThreads), stackBytes_(stackBytes) {}

std::size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

bool WorkerPool::submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  if (tasks_.size() <= idle_) {
    wake_.notify_one();
    return true;
  }
  if (threads_ < maxThreads_ && startThread()) return true;
  if (threads_ > 0) return true;  // a running thread takes it in turn
  tasks_.pop_back();
  return false;
}

bool WorkerPool::startThread() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, stackBytes_);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = pthread_create(&thread, &attributes, &WorkerPool::threadMain, this);
  pthread_attr_destroy(&attributes);
  if (err != 0) return false;
  ++threads_;
  return true;
}

void* WorkerPool::threadMain(void* pool) {
  static_cast<WorkerPool*>(pool)->run();
  return nullptr;
}

void WorkerPool::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Tasks answer their own failures; nothing may end the thread.
      }
      task = nullptr;
      lock.lock();
      continue;
    }
    ++idle_;
    bool woken = wake_.wait_for(lock, idleLife, [this] { return !tasks_.empty(); });
    --idle_;
    if (!woken) {
      --threads_;
      return;
    }
  }
}

}  // namespace folvane
