/*
 * Writes and reads whole files through descriptors. writeNewFile opens the target, lets a callback
 * fill it, then syncs and closes it, and removes the file on any failure. Both writeFileFrom
 * overloads feed it through copyInto, which pulls chunks of up to one mebibyte from a reader and
 * writes each one with writeAll.
 */
#include "files/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/unique_fd.h"

namespace folvane {

void writeAll(int fd, const char* data, size_t size, const std::string& pathForMessage) {
  while (size > 0) {
    // write may take fewer bytes than it is given, so the pointer and count advance by what it
    // reported until nothing is left.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("write", pathForMessage, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void writeNewFile(const std::string& path, CreateMode mode,
                  const std::function<void(int fd)>& fill) {
  // exclusive adds O_EXCL, so an existing path fails with EEXIST and becomes NameTaken; replace
  // truncates the file instead.
  int flags = O_CREAT | O_RDWR | (mode == CreateMode::exclusive ? O_EXCL : O_TRUNC);
  platform::UniqueFd file = platform::UniqueFd::tryOpen(path, flags);
  if (!file) {
    if (errno == EEXIST && mode == CreateMode::exclusive) throw NameTaken("file exists: " + path);
    throw systemError("open", path, errno);
  }
  try {
    fill(file.get());
    if (int err = platform::syncFile(file.get()); err != 0) throw systemError("sync", path, err);
    file.close(path);
  } catch (...) {
    // Assigning an empty owner closes the descriptor before the unlink; the original exception is
    // then rethrown.
    file = platform::UniqueFd();
    ::unlink(path.c_str());
    throw;
  }
}

namespace {
// `next` fills the buffer and returns how many bytes it gave, 0 at the end.
template <class Next>
void copyInto(int fd, const std::string& path, Next&& next) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    size_t n = next(buffer.data(), buffer.size());
    // A reader that returns 0 ends the copy, so an empty source gives an empty file.
    if (n == 0) break;
    writeAll(fd, buffer.data(), n, path);
  }
}
}  // namespace

void writeFileFrom(const std::string& path, int source, CreateMode mode) {
  writeNewFile(path, mode, [&](int fd) {
    copyInto(fd, path, [&](char* buffer, size_t size) -> size_t {
      for (;;) {
        ssize_t n = ::read(source, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw systemError("read", path, errno);
        return static_cast<size_t>(n);
      }
    });
  });
}

void writeFileFrom(const std::string& path, RequestBody& body) {
  writeNewFile(path, CreateMode::replace, [&](int fd) {
    copyInto(fd, path, [&](char* buffer, size_t size) { return body.read(buffer, size); });
  });
}

std::string readWholeFile(const std::string& path) {
  platform::UniqueFd file = platform::UniqueFd::open(path, O_RDONLY);
  std::string bytes;
  struct stat info;
  // The size only presizes the string; reading still goes on until read returns 0, so the bytes
  // read are what counts.
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0)
    bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw systemError("read", path, errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

std::int64_t fileSize(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace folvane
