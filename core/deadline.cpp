/*
 * A deadline check combines a sticky cancel flag, a rate-limited probe of the client, and the
 * steady clock's end time.
 */
#include "core/deadline.h"

#include "core/error.h"

namespace folvane {

namespace {
// Asking the socket costs a system call; a few checks a second are plenty.
constexpr std::int64_t probeEveryMs = 50;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             Deadline::Clock::now().time_since_epoch())
      .count();
}
}  // namespace

Deadline::Deadline(Clock::duration timeout, std::function<bool()> clientGone)
    : end_(Clock::now() + timeout), clientGone_(std::move(clientGone)) {}

// About a hundred years ahead, with no client probe.
Deadline Deadline::unlimited() { return Deadline(std::chrono::hours(24 * 365 * 100)); }

bool Deadline::ended() const {
  if (canceled_.load()) return true;
  if (clientGone_) {
    std::int64_t now = nowMs();
    std::int64_t last = lastProbe_.load();
    // The compare-exchange lets only one of several concurrent callers probe in each 50 ms window;
    // the others rely on the cancel flag.
    if (now - last >= probeEveryMs && lastProbe_.compare_exchange_strong(last, now)) {
      if (clientGone_()) canceled_.store(true);
    }
    if (canceled_.load()) return true;
  }
  return Clock::now() >= end_;
}

void Deadline::check() const {
  if (!ended()) return;
  if (canceled_.load()) throw DeadlineError("context canceled");
  throw DeadlineError("context deadline exceeded");
}

}  // namespace folvane
