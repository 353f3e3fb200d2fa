#include "jobs/registry.h"

#include <system_error>

#include "core/error.h"
#include "core/platform/random.h"

namespace folvane {

const char* const jobGoneMessage = "this conversion was cancelled or has expired. Please try again";

std::string newJobId() { return platform::randomHex(12); }

JobRegistry::JobRegistry(std::chrono::milliseconds expiry)
    : expiry_(expiry), timer_([this] { runTimer(); }) {}

JobRegistry::~JobRegistry() {
  std::unique_lock lock(timerMu_);
  stopping_ = true;
  timerWake_.notify_all();
  lock.unlock();
  timer_.join();
  lock.lock();
  retired_.wait(lock, [this] { return retiring_ == 0; });
}

std::string JobRegistry::start(WorkDir dir, std::string folder, bool zip, std::string outDir) {
  auto job = std::make_shared<Job>();
  job->dir = std::move(dir);
  job->folder = std::move(folder);
  job->zip = zip;
  job->outDir = std::move(outDir);
  std::string id = newJobId();
  {
    std::lock_guard lock(jobsMu_);
    // 96 random bits do not collide in practice; a repeat would only replace
    // a job, so draw again rather than risk it.
    while (jobs_.count(id) != 0) id = newJobId();
    jobs_.emplace(id, std::move(job));
  }
  std::lock_guard lock(timerMu_);
  due_.emplace_back(std::chrono::steady_clock::now() + expiry_, id);
  timerWake_.notify_all();
  return id;
}

std::shared_ptr<Job> JobRegistry::getJob(const std::string& id) const {
  std::lock_guard lock(jobsMu_);
  auto found = jobs_.find(id);
  if (found == jobs_.end()) throw Error(jobGoneMessage);
  return found->second;
}

std::shared_ptr<Job> JobRegistry::take(const std::string& id) {
  std::lock_guard lock(jobsMu_);
  auto found = jobs_.find(id);
  if (found == jobs_.end()) return nullptr;
  std::shared_ptr<Job> job = std::move(found->second);
  jobs_.erase(found);
  return job;
}

void JobRegistry::retire(const std::shared_ptr<Job>& job) noexcept {
  std::lock_guard lock(job->mu);
  job->dropped = true;
  job->dir = WorkDir();
}

void JobRegistry::dropJob(const std::string& id) {
  if (std::shared_ptr<Job> job = take(id)) retire(job);
}

size_t JobRegistry::openJobs() const {
  std::lock_guard lock(jobsMu_);
  return jobs_.size();
}

void JobRegistry::runTimer() {
  std::unique_lock lock(timerMu_);
  while (!stopping_) {
    if (due_.empty()) {
      timerWake_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < due_.front().first) {
      timerWake_.wait_until(lock, due_.front().first);
      continue;
    }
    std::string id = std::move(due_.front().second);
    due_.pop_front();
    lock.unlock();
    // Most jobs are finished long before they expire: nothing to do then.
    if (std::shared_ptr<Job> job = take(id)) expire(std::move(job));
    lock.lock();
  }
}

void JobRegistry::expire(std::shared_ptr<Job> job) {
  // The job is out of the table already; its folder goes once a running add
  // or finish lets go of the job. That wait happens on a task of its own, so
  // one stalled request never holds up the expiry of other jobs.
  {
    std::lock_guard lock(timerMu_);
    ++retiring_;
  }
  auto done = [this] {
    std::lock_guard lock(timerMu_);
    --retiring_;
    retired_.notify_all();
  };
  try {
    std::thread([job, done] {
      retire(job);
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: wait here instead.
    retire(job);
    done();
  }
}

JobRegistry& jobRegistry() {
  // Never destroyed: an expiry still waiting at exit must not hold the
  // process up.
  static JobRegistry* jobs = new JobRegistry(std::chrono::hours(2));
  return *jobs;
}

}  // namespace folvane
