// Output jobs: files the page makes one by one, staged in a private folder
// until the page finishes the job, and the table of jobs still open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/workdir.h"

namespace folvane {

// One staged file: its copy in the working folder and the name it is
// published under.
struct JobFile {
  std::string tmp;
  std::string name;
};

struct Job {
  // Held by add and finish for their whole work, and by the drop before it
  // takes the working folder away.
  std::mutex mu;
  WorkDir dir;
  std::string folder;  // as the page sent it; names the subfolder or the zip
  bool zip = false;
  std::string outDir;
  std::vector<JobFile> files;  // in arrival order
  std::set<std::string> seen;  // display names given out
  bool dropped = false;        // set under mu; the folder is gone
};

// "this conversion was cancelled or has expired. Please try again"
extern const char* const jobGoneMessage;

class JobRegistry {
 public:
  // Jobs still open `expiry` after their start are dropped.
  explicit JobRegistry(std::chrono::milliseconds expiry);
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;
  // Stops the timer and waits for expiries already under way.
  ~JobRegistry();

  // Enters a job that owns `dir` and returns its new id.
  std::string start(WorkDir dir, std::string folder, bool zip, std::string outDir);

  // The open job with that id; throws folvane::Error(jobGoneMessage).
  std::shared_ptr<Job> getJob(const std::string& id) const;

  // Removes the job, if open, then waits for its lock and removes its
  // working folder, so a running add or finish never loses the folder under
  // it. Failures to remove are ignored.
  void dropJob(const std::string& id);

  size_t openJobs() const;

 private:
  std::shared_ptr<Job> take(const std::string& id);
  static void retire(const std::shared_ptr<Job>& job) noexcept;
  void runTimer();
  void expire(std::shared_ptr<Job> job);

  const std::chrono::milliseconds expiry_;

  mutable std::mutex jobsMu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;

  // Due expiries in start order; with one expiry time that is also the
  // order in which they fall due.
  std::mutex timerMu_;
  std::condition_variable timerWake_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> due_;
  bool stopping_ = false;
  size_t retiring_ = 0;  // expiry tasks waiting for a job's lock
  std::condition_variable retired_;
  std::thread timer_;
};

// The program's registry: jobs expire two hours after their start.
JobRegistry& jobRegistry();

// 12 random bytes as 24 lower-case hexadecimal digits.
std::string newJobId();

}  // namespace folvane
