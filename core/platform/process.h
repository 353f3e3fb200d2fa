// Programs that Folvane starts: the browser, the file manager, the print
// engine. Arguments always go as a list, never through a shell.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace folvane {
class Deadline;
}

namespace folvane::platform {

// Raises this process's open-file limit to its hard limit, remembering the
// limit it started with for the programs it starts. Called once at start-up.
void raiseOpenFileLimit() noexcept;

// One running program in a process group of its own. It inherits only
// standard input (from /dev/null), output and error (one pipe, read by
// wait()); every other descriptor is closed for it, signals start at their
// defaults, and its open-file limit is the one Folvane started with. The
// destructor ends the whole group and reaps the program if wait() didn't.
class Process {
 public:
  // What wait() collects: standard output and error together, or standard
  // output alone (error then goes to /dev/null), for programs whose answer
  // is their output and whose libraries chatter on standard error.
  enum class Capture { outputAndError, outputOnly };

  // Starts argv[0] (looked up on PATH when it holds no slash). Throws
  // folvane::Error "couldn't start NAME: reason" when it can't.
  static Process start(const std::vector<std::string>& argv,
                       Capture capture = Capture::outputAndError);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  struct Outcome {
    bool exited = false;  // ended by itself, with exitCode
    int exitCode = -1;
    bool stopped = false;  // ended by us because `deadline` ended
    std::string output;    // standard output and error together, at most outputCap bytes
  };

  // Which end of a long output wait() keeps: the beginning (an answer) or
  // the end (the last words of a program that failed).
  enum class Keep { first, last };

  // Collects output until the program ends or `deadline` ends; in the latter
  // case the whole group is killed. Either way whatever is left of the group
  // is ended and the program reaped before this returns.
  Outcome wait(const Deadline& deadline, std::size_t outputCap, Keep keep = Keep::first);

  pid_t pid() const noexcept { return pid_; }

 private:
  Process(pid_t pid, int output) noexcept : pid_(pid), output_(output) {}
  void endGroup() noexcept;

  pid_t pid_ = -1;
  int output_ = -1;
};

// Starts a program that runs on its own (a browser, a folder window): its
// output goes nowhere, nobody waits for it, and it is reaped in the
// background when it ends. Returns false when it couldn't be started.
bool spawnDetached(const std::vector<std::string>& argv) noexcept;

}  // namespace folvane::platform
