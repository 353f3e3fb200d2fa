/*
 * Opening retries interrupted calls and always adds O_CLOEXEC. release hands the descriptor out
 * and leaves the owner empty, and the move operations and close build on it.
 */
#include "core/platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"

namespace folvane::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self-check keeps `a = std::move(a)` from closing the descriptor it would keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd UniqueFd::tryOpen(const std::string& path, int flags, int mode) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd UniqueFd::open(const std::string& path, int flags, int mode) {
  UniqueFd file = tryOpen(path, flags, mode);
  if (!file) throw systemError("open", path, errno);
  return file;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::close(const std::string& pathForMessage) {
  // Releasing first leaves the owner empty even when close throws, so the destructor never closes
  // it again.
  int fd = release();
  if (fd < 0) return;
  // Don't retry on EINTR: Linux has released the descriptor already.
  if (::close(fd) != 0) throw systemError("close", pathForMessage, errno);
}

}  // namespace folvane::platform
