/*
 * Checks that Deadline::check throws DeadlineError with "context deadline exceeded" once time runs
 * out, and "context canceled" once the cancel callback reports the client gone. Cancellation stays
 * in force after the callback turns false again.
 */
#include "core/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/error.h"

namespace folvane {
namespace {

// Returns "running" when check does not throw.
std::string endText(const Deadline& deadline) {
  try {
    deadline.check();
  } catch (const DeadlineError& e) {
    return e.what();
  }
  return "running";
}

TEST(Deadline, EndsWhenTimeRunsOutOrTheClientLeaves) {
  EXPECT_EQ(endText(Deadline(std::chrono::minutes(15))), "running");
  // A negative duration gives a deadline that has already passed.
  EXPECT_EQ(endText(Deadline(std::chrono::milliseconds(-1))), "context deadline exceeded");

  std::atomic<bool> gone{false};
  Deadline watched(std::chrono::minutes(15), [&] { return gone.load(); });
  EXPECT_EQ(endText(watched), "running");
  gone = true;
  // The client is asked now and then, not on every check.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Keeps checking for up to 10 s, until a check happens to consult the callback.
  while (endText(watched) == "running" && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  EXPECT_EQ(endText(watched), "context canceled");
  gone = false;
  EXPECT_EQ(endText(watched), "context canceled") << "a cancelled deadline stays cancelled";
}

}  // namespace
}  // namespace folvane
