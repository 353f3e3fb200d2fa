// Owner of one open file descriptor.
#pragma once

#include <string>

namespace folvane::platform {

// Closes its descriptor when destroyed (ignoring the result: by then the
// caller has nothing to report to). Call close() where a failure to close
// matters, as it does for a file just written.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  // open(2) with O_CLOEXEC added; throws folvane::Error "open PATH: reason".
  static UniqueFd open(const std::string& path, int flags, int mode = 0666);
  // Like open, but returns an empty owner and leaves errno set on failure.
  static UniqueFd tryOpen(const std::string& path, int flags, int mode = 0666) noexcept;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;

  // Closes now; throws folvane::Error "close PATH: reason" on failure (the
  // descriptor is gone either way, so close is never retried).
  void close(const std::string& pathForMessage);

 private:
  int fd_ = -1;
};

}  // namespace folvane::platform
