#include "core/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/deadline.h"
#include "core/error.h"
#include "core/platform/unique_fd.h"

extern char** environ;

namespace folvane::platform {

namespace {

rlimit startedFileLimit{};
bool fileLimitRaised = false;

// Gives a started program the file limit Folvane itself started with:
// programs that use select() break on descriptors past 1024.
void restoreFileLimit(pid_t pid) noexcept {
  if (fileLimitRaised) prlimit(pid, RLIMIT_NOFILE, &startedFileLimit, nullptr);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from /dev/null, output and error to `output` (or
  // /dev/null; error alone to /dev/null with `errorToNull`), nothing else
  // inherited, default signals, no blocked signals.
  int prepare(int output, bool newSession, bool errorToNull = false) {
    int err = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) {
      err = output >= 0 ? posix_spawn_file_actions_adddup2(&actions_, output, 1)
                        : posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err == 0) {
      err = errorToNull ? posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)
                        : posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    }
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (err != 0) return err;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newSession) {
      flags |= POSIX_SPAWN_SETSID;
    } else {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attributes_, 0);
    }
    return posix_spawnattr_setflags(&attributes_, flags);
  }

  int spawn(pid_t& pid, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return posix_spawnp(&pid, args[0], &actions_, &attributes_, args.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Waits for children started by spawnDetached, so that none stays a zombie.
class Reaper {
 public:
  void add(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    pids_.push_back(pid);
    wake_.notify_one();
    if (running_) return;
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // Tried again with the next program; until then the child waits.
    }
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      std::erase_if(pids_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
      if (pids_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_for(lock, std::chrono::milliseconds(500));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<pid_t> pids_;
  bool running_ = false;
};

Reaper& reaper() {
  // Never destroyed: its thread runs until the process ends.
  static Reaper* instance = new Reaper();
  return *instance;
}

void collect(std::string& output, const char* data, size_t size, size_t cap, Process::Keep keep) {
  if (keep == Process::Keep::first) {
    output.append(data, std::min(size, cap - std::min(cap, output.size())));
    return;
  }
  if (size >= cap) {
    output.assign(data + size - cap, cap);
    return;
  }
  output.append(data, size);
  if (output.size() > cap) output.erase(0, output.size() - cap);
}

}  // namespace

void raiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  startedFileLimit = limit;
  if (limit.rlim_cur == limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) fileLimitRaised = true;
}

Process Process::start(const std::vector<std::string>& argv, Capture capture) {
  if (argv.empty()) throw Error("couldn't start a program: no program given");
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0)
    throw systemError("couldn't start " + argv[0] + ": pipe", "", errno);
  UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  SpawnSetup setup;
  pid_t pid = -1;
  int err = setup.prepare(writeEnd.get(), false, capture == Capture::outputOnly);
  if (err == 0) err = setup.spawn(pid, argv);
  if (err != 0) throw Error("couldn't start " + argv[0] + ": " + std::strerror(err));
  restoreFileLimit(pid);
  return Process(pid, readEnd.release());
}

Process::Process(Process&& other) noexcept : pid_(other.pid_), output_(other.output_) {
  other.pid_ = -1;
  other.output_ = -1;
}

Process::~Process() {
  endGroup();
  if (output_ >= 0) close(output_);
}

void Process::endGroup() noexcept {
  if (pid_ <= 0) return;
  // The leader is not reaped yet, so its id still names this group.
  kill(-pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Process::Outcome Process::wait(const Deadline& deadline, std::size_t outputCap, Keep keep) {
  Outcome outcome;
  UniqueFd exitWatch(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  char buffer[16384];
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the leader a zombie, so the group id stays ours until
    // the stragglers are ended below.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      outcome.exited = info.si_code == CLD_EXITED;
      outcome.exitCode = outcome.exited ? info.si_status : -1;
      break;
    }
    if (deadline.ended()) {
      outcome.stopped = true;
      break;
    }
    pollfd watched[2] = {{output_, POLLIN, 0}, {exitWatch.get(), POLLIN, 0}};
    // Without a pid descriptor (old kernels), look again every 50 ms.
    int ready = poll(watched, exitWatch ? 2 : 1, 50);
    if (ready <= 0 || output_ < 0 || (watched[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    ssize_t n = read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(output_);
      output_ = -1;
      continue;
    }
    collect(outcome.output, buffer, static_cast<size_t>(n), outputCap, keep);
  }
  // The leader is a zombie, so its id still names the group: end the
  // stragglers first, then take what was written before the end.
  kill(-pid_, SIGKILL);
  while (output_ >= 0 && !outcome.stopped) {
    pollfd watched{output_, POLLIN, 0};
    if (poll(&watched, 1, 0) <= 0) break;
    ssize_t n = read(output_, buffer, sizeof buffer);
    if (n <= 0) break;
    collect(outcome.output, buffer, static_cast<size_t>(n), outputCap, keep);
  }
  endGroup();
  return outcome;
}

bool spawnDetached(const std::vector<std::string>& argv) noexcept {
  if (argv.empty()) return false;
  try {
    SpawnSetup setup;
    pid_t pid = -1;
    if (setup.prepare(-1, true) != 0 || setup.spawn(pid, argv) != 0) return false;
    restoreFileLimit(pid);
    reaper().add(pid);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace folvane::platform
