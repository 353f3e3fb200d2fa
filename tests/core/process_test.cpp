/*
 * Starts real programs through Process and checks several things: what the child inherits, that
 * wait ends the whole process group when the deadline passes or the client is gone, output capping
 * under both Keep modes, the error text when a program can't start, and that dropping a running
 * Process ends and reaps it. The FOLVANE_CHILD_REPORT program prints report lines, including
 * "child: <pid>", which the tests search.
 */
#include "core/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "core/deadline.h"
#include "core/error.h"
#include "support/processes.h"

namespace folvane::platform {
namespace {

using namespace std::chrono_literals;

using testing_process::notRunning;

// Returns -1 when the output has no "child:" line.
pid_t childOf(const std::string& output) {
  std::smatch found;
  if (!std::regex_search(output, found, std::regex("child: (\\d+)"))) return -1;
  return static_cast<pid_t>(std::stoi(found[1]));
}

TEST(Process, ChildGetsOnlyTheStandardDescriptorsItsOwnGroupAndTheStartingFileLimit) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  rlimit lowered = files;
  // The soft limit is lowered to at most 512 and then raised by raiseOpenFileLimit. The child must
  // see the lowered value, not the raised one.
  lowered.rlim_cur = std::min<rlim_t>(files.rlim_max, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raiseOpenFileLimit();
  // A descriptor of ours that must not leak into the child.
  int leaky = dup(0);

  Process program = Process::start({FOLVANE_CHILD_REPORT, "exit"});
  pid_t pid = program.pid();
  Process::Outcome outcome = program.wait(Deadline(30s), 1 << 16);
  close(leaky);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_FALSE(outcome.stopped);
  EXPECT_NE(outcome.output.find("fds: 0 1 2\n"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("leads its group: yes\n"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("file limit: " + std::to_string(lowered.rlim_cur) + "\n"),
            std::string::npos)
      << outcome.output;
  // The program is reaped, and the child it left behind was ended with it.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  pid_t child = childOf(outcome.output);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(notRunning(child));
}

TEST(Process, DeadlineEndsTheWholeGroup) {
  Process program = Process::start({FOLVANE_CHILD_REPORT, "wait"});
  pid_t pid = program.pid();
  auto start = std::chrono::steady_clock::now();
  // A 700 ms deadline has to end a program that waits forever, together with its child, well
  // within the 5 s bound.
  Process::Outcome outcome = program.wait(Deadline(700ms), 1 << 16);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_FALSE(outcome.exited);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  pid_t child = childOf(outcome.output);
  ASSERT_GT(child, 0) << outcome.output;
  EXPECT_TRUE(notRunning(child));
}

TEST(Process, OutputIsCappedAndAProgramGivenUpOnIsEnded) {
  std::atomic<bool> givenUp{false};
  // `yes` writes without end, so only the cancel callback, set after 300 ms, can stop it. Its
  // output is capped at 1000 bytes.
  Process program = Process::start({"yes", "folvane"});
  pid_t pid = program.pid();
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    givenUp = true;
  });
  Process::Outcome outcome = program.wait(Deadline(60s, [&] { return givenUp.load(); }), 1000);
  later.join();
  EXPECT_TRUE(outcome.stopped);
  EXPECT_EQ(outcome.output.size(), 1000u);
  EXPECT_EQ(outcome.output.substr(0, 16), "folvane\nfolvane\n");
  EXPECT_TRUE(notRunning(pid));
}

TEST(Process, KeepingTheLastOutputHoldsTheEndOfALongOutput) {
  // Far more than one read, so the kept end has to move along.
  Process program = Process::start({"sh", "-c", "seq 1 200000; echo last words"});
  // Keep::last keeps the final 20 bytes: "9\n" (2) from 199999, "200000\n" (7) and "last words\n"
  // (11).
  Process::Outcome outcome = program.wait(Deadline(30s), 20, Process::Keep::last);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.output, "9\n200000\nlast words\n");
}

TEST(Process, AProgramThatCantStartIsAnError) {
  try {
    Process::start({"folvane-no-such-program"});
    FAIL() << "started";
  } catch (const Error& failure) {
    EXPECT_STREQ(failure.what(),
                 "couldn't start folvane-no-such-program: No such file or directory");
  }
}

TEST(Process, DroppingARunningProgramEndsAndReapsIt) {
  pid_t pid;
  {
    Process program = Process::start({FOLVANE_CHILD_REPORT, "wait"});
    pid = program.pid();
  }
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace folvane::platform
