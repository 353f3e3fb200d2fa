/*
 * Serves QPDF its input from a file through one reusable window buffer, using pread at explicit
 * offsets so no file position is shared or moved. fileSource opens the file and records its size
 * once, and readDocument hands that source to a new QPDF object. PreadSource keeps its own
 * position. It answers small reads and line scans from the window, reloading the window around the
 * position when it misses. Large reads that miss go straight to the caller's buffer, and every
 * read stops at the size seen at open time.
 */
#include "files/pdfsource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>
#include <stdexcept>
#include <vector>

#include "core/error.h"
#include "core/platform/unique_fd.h"

namespace folvane::pdf {

namespace {

// The window is never larger than this. A smaller file gets a window exactly its size and an empty
// file gets one byte, so the buffer is never empty.
constexpr qpdf_offset_t maxWindow = 256 * 1024;

class PreadSource : public InputSource {
 public:
  PreadSource(platform::UniqueFd file, qpdf_offset_t size, std::string name)
      : file_(std::move(file)),
        size_(size),
        name_(std::move(name)),
        window_(static_cast<size_t>(std::clamp<qpdf_offset_t>(size, 1, maxWindow))) {}

  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return position_; }
  void rewind() override { position_ = 0; }

  // A target past the end is accepted, and reads from there return nothing. Any whence other than
  // the three standard ones, or a target before byte 0, throws.
  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : size_;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
      throw std::logic_error(name_ + ": invalid seek");
    if (offset < 0 && base < -offset) throw std::range_error(name_ + ": seek before the start");
    position_ = base + offset;
  }

  size_t read(char* buffer, size_t length) override {
    // last_offset, where QPDF looks for the start of the latest read, is the position, or the file
    // size when the read begins at or past the end.
    last_offset = position_;
    if (position_ >= size_) {
      last_offset = size_;
      return 0;
    }
    size_t done = 0;
    while (done < length && position_ < size_) {
      size_t want = length - done;
      // Example: with a 256 KiB window, a 1 MiB request at an offset outside the window bypasses
      // it, while a 100-byte request there reloads the window first.
      if (want >= window_.size() && !inWindow(position_)) {
        // A large read goes straight to the caller's buffer.
        size_t got = readAt(buffer + done, want, position_);
        if (got == 0) break;
        done += got;
        position_ += static_cast<qpdf_offset_t>(got);
        continue;
      }
      // A failed fill means the file now holds less than its recorded size, so the read ends
      // short.
      if (!inWindow(position_) && !fill(position_)) break;
      size_t from = static_cast<size_t>(position_ - windowStart_);
      size_t n = std::min(want, windowLength_ - from);
      std::memcpy(buffer + done, window_.data() + from, n);
      done += n;
      position_ += static_cast<qpdf_offset_t>(n);
    }
    return done;
  }

  void unreadCh(char) override {
    if (position_ > 0) --position_;
  }

  qpdf_offset_t findAndSkipNextEOL() override {
    // The offset of the next end-of-line, past every \r and \n that follow;
    // the end of the file when there is none.
    if (position_ >= size_) {
      last_offset = size_;
      position_ = size_;
      return size_;
    }
    qpdf_offset_t eol = -1;
    while (position_ < size_) {
      if (!inWindow(position_) && !fill(position_)) break;
      size_t from = static_cast<size_t>(position_ - windowStart_);
      const char* start = window_.data() + from;
      const char* end = window_.data() + windowLength_;
      const char* at = start;
      if (eol < 0) {
        while (at < end && *at != '\r' && *at != '\n') ++at;
        position_ += at - start;
        if (at == end) continue;
        eol = position_;
      }
      const char* skip = at;
      while (skip < end && (*skip == '\r' || *skip == '\n')) ++skip;
      position_ += skip - at;
      // Skipping stops inside the window only on a byte that is neither CR nor LF. Reaching the
      // window's end refills and keeps skipping, so a CRLF split across two windows is passed
      // whole.
      if (skip < end) return eol;
    }
    return eol < 0 ? position_ : eol;
  }

 private:
  bool inWindow(qpdf_offset_t at) const {
    return at >= windowStart_ && at < windowStart_ + static_cast<qpdf_offset_t>(windowLength_);
  }

  // Loads the window so that it holds `at`, reaching a little back so that
  // a step backwards (QPDF reads some things in reverse) stays inside.
  bool fill(qpdf_offset_t at) {
    qpdf_offset_t span = static_cast<qpdf_offset_t>(window_.size());
    // Starts an eighth of the window before `at`, but never so late that the window would run past
    // the end of the file, nor before 0. Example: span 262144, size 2000000 and at 1000000 give
    // 967232.
    qpdf_offset_t start = std::max<qpdf_offset_t>(0, std::min(at - span / 8, size_ - span));
    start = std::min(start, at);
    windowLength_ = readAt(window_.data(), window_.size(), start);
    windowStart_ = start;
    return inWindow(at);
  }

  size_t readAt(char* buffer, size_t length, qpdf_offset_t at) {
    size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(file_.get(), buffer + done, length - done,
                          static_cast<off_t>(at) + static_cast<off_t>(done));
      // Interrupted calls are retried. A return of 0 is end of file, so a file shorter than
      // expected yields fewer bytes rather than an error.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw systemError("read", name_, errno);
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  platform::UniqueFd file_;
  qpdf_offset_t size_;
  std::string name_;
  std::vector<char> window_;
  qpdf_offset_t windowStart_ = 0;
  size_t windowLength_ = 0;
  qpdf_offset_t position_ = 0;
};

}  // namespace

std::shared_ptr<InputSource> fileSource(const std::string& path, const std::string& name) {
  platform::UniqueFd file = platform::UniqueFd::open(path, O_RDONLY);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) throw systemError("stat", path, errno);
  return std::make_shared<PreadSource>(std::move(file), static_cast<qpdf_offset_t>(info.st_size),
                                       name.empty() ? path : name);
}

std::unique_ptr<QPDF> readDocument(const std::string& path, const std::string& name) {
  auto document = std::make_unique<QPDF>();
  // Set before processInputSource, which is where parsing begins.
  document->setSuppressWarnings(true);
  document->processInputSource(fileSource(path, name));
  return document;
}

}  // namespace folvane::pdf
