// The job table's expiry against requests that are still running.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "jobs/jobs.h"

namespace folvane {
namespace {

using namespace std::chrono_literals;

// A body whose sender stalls halfway until the test lets it go on.
class StalledBody final : public RequestBody {
 public:
  size_t read(char* out, size_t size) override {
    std::unique_lock lock(mu_);
    if (sent_ == 0) {
      sent_ = 1;
      std::memset(out, 'a', std::min<size_t>(size, 1));
      return 1;
    }
    waiting_ = true;
    woken_.notify_all();
    woken_.wait(lock, [this] { return released_; });
    if (sent_ == 1) {
      sent_ = 2;
      out[0] = 'b';
      return 1;
    }
    return 0;
  }
  void limit(std::int64_t) override {}

  void waitUntilStalled() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(woken_.wait_for(lock, 10s, [this] { return waiting_; }));
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    woken_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable woken_;
  int sent_ = 0;
  bool waiting_ = false;
  bool released_ = false;
};

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Request jobRequest(const std::string& id, RequestBody* body = nullptr) {
  Request request;
  request.method = "POST";
  request.query = {{"job", id}, {"name", "page.png"}};
  request.body = body;
  return request;
}

// An add of one file whose body stalls until finish().
struct RunningAdd {
  RunningAdd(JobRegistry& jobs, const std::string& id) {
    thread = std::thread([&jobs, id, this] {
      Request request = jobRequest(id, &body);
      jobAdd(jobs, reply, request);
    });
    body.waitUntilStalled();
  }
  void finish() {
    body.release();
    thread.join();
  }
  StalledBody body;
  Reply reply;
  std::thread thread;
};

TEST(JobExpiry, WaitsForARunningAddBeforeTakingTheFolder) {
  JobRegistry jobs(200ms);
  WorkDir dir = WorkDir::create("folvane-job-");
  const std::string folder = dir.path();
  std::string id = jobs.start(std::move(dir), "", false, folder + "-out");

  RunningAdd add(jobs, id);
  // The expiry takes the id at once but leaves the folder to the add.
  ASSERT_TRUE(eventually([&] { return jobs.openJobs() == 0; }));
  EXPECT_THROW(jobs.getJob(id), Error);
  // Long enough for a drop that ignored the add's lock to have struck.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::filesystem::exists(folder + "/00000.png"));

  add.finish();
  EXPECT_EQ(add.reply.status, 200) << add.reply.body();
  EXPECT_EQ(add.reply.body(), "{\"count\":1}\n");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder); }));

  Reply finished;
  Request request = jobRequest(id);
  EXPECT_THROW(jobFinish(jobs, finished, request), Error);
}

TEST(JobExpiry, AStalledJobDoesNotHoldUpAnother) {
  JobRegistry jobs(300ms);
  WorkDir stalledDir = WorkDir::create("folvane-job-");
  WorkDir idleDir = WorkDir::create("folvane-job-");
  const std::string stalledFolder = stalledDir.path(), idleFolder = idleDir.path();
  std::string stalled = jobs.start(std::move(stalledDir), "", false, stalledFolder);
  RunningAdd add(jobs, stalled);
  // Started later, so it falls due after the stalled job.
  jobs.start(std::move(idleDir), "", false, idleFolder);

  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(idleFolder); }));
  EXPECT_TRUE(std::filesystem::exists(stalledFolder));
  EXPECT_EQ(jobs.openJobs(), 0u);
  add.finish();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(stalledFolder); }));
}

}  // namespace
}  // namespace folvane
