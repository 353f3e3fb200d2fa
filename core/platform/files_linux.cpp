#include "core/platform/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/error.h"
#include "core/platform/folders.h"
#include "core/platform/unique_fd.h"

namespace folvane::platform {

std::string makeTempDir(const std::string& prefix) {
  std::string pattern = tempRoot() + "/" + prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp creates the folder with mode 0700.
  if (mkdtemp(buf.data()) == nullptr) throw systemError("mkdir", pattern, errno);
  return std::string(buf.data());
}

int renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // The file system can't rename without replacing: a hard link fails on a
  // taken name just the same, and then the old name goes.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  if (unlink(from.c_str()) != 0) {
    err = errno;
    unlink(to.c_str());
    return err;
  }
  return 0;
}

int syncFile(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int syncData(int fd) {
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void startSync(int fd) noexcept { sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

void releaseFreeMemory() noexcept { malloc_trim(0); }

void syncDir(const std::string& path) noexcept {
  UniqueFd folder = UniqueFd::tryOpen(path, O_RDONLY | O_DIRECTORY);
  if (folder) fsync(folder.get());
}

}  // namespace folvane::platform
