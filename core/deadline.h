// The time budget of one conversion.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace folvane {

// Ends at a point in time, or earlier when the client that asked for the work
// has gone away. Long operations call check() between steps of their work.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `clientGone` is asked now and then (not on every check) whether the
  // request's client has disconnected; it may be empty.
  Deadline(Clock::duration timeout, std::function<bool()> clientGone = {});

  // A deadline that never ends; for work outside a request.
  static Deadline unlimited();

  // Throws DeadlineError ("context deadline exceeded" or "context canceled")
  // once the deadline has ended.
  void check() const;
  bool ended() const;

 private:
  Clock::time_point end_;
  std::function<bool()> clientGone_;
  mutable std::atomic<std::int64_t> lastProbe_{0};
  mutable std::atomic<bool> canceled_{false};
};

}  // namespace folvane
