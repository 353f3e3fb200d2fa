#include "files/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/paths.h"
#include "core/platform/files.h"
#include "core/settings.h"
#include "files/publish.h"

namespace folvane {

namespace {

// Form values are small (a page list, a folder); this bounds what a request
// can make the server hold in memory.
constexpr std::int64_t valueMemoryLimit = 32 * 1024 * 1024;

bool writeAll(int fd, const char* data, size_t size, int& err) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The multipart parse of one request, writing file parts as they arrive.
class UploadSink {
 public:
  explicit UploadSink(Uploads& uploads) : uploads_(uploads) { pending_.reserve(1 << 20); }
  ~UploadSink() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool startPart(const httplib::MultipartFormData& part) {
    if (!finishPart()) return false;
    if (part.name == "files" && !part.filename.empty()) {
      std::string name = lastElement(part.filename);
      char number[16];
      std::snprintf(number, sizeof number, "%03zu", uploads_.paths.size());
      std::string path = uploads_.dir.file(number + lowerCase(extensionOf(name)));
      fd_ = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
      if (fd_ < 0) return fail(name, systemError("open", path, errno));
      current_ = Kind::file;
      currentName_ = name;
      currentPath_ = path;
      return true;
    }
    if (part.filename.empty()) {
      current_ = Kind::value;
      uploads_.fields.emplace_back(part.name, "");
      return true;
    }
    current_ = Kind::skip;
    return true;
  }

  bool data(const char* bytes, size_t size) {
    decoded_ += static_cast<std::int64_t>(size);
    if (decoded_ > uploadLimit) {
      limitHit_ = true;
      return false;
    }
    switch (current_) {
      case Kind::file:
        // The parser hands over a few kilobytes at a time; gathering them
        // saves most of the system calls.
        if (pending_.size() + size > pending_.capacity() && !flush()) return false;
        if (size >= pending_.capacity()) return write(bytes, size);
        pending_.insert(pending_.end(), bytes, bytes + size);
        return true;
      case Kind::value:
        valueBytes_ += static_cast<std::int64_t>(size);
        if (valueBytes_ > valueMemoryLimit) {
          failure_ = std::make_exception_ptr(Error("multipart: message too large"));
          return false;
        }
        uploads_.fields.back().second.append(bytes, size);
        return true;
      case Kind::skip:
      case Kind::none:
        return true;
    }
    return true;
  }

  // Closes the file part being written, if any.
  bool finishPart() {
    if (current_ == Kind::file) {
      if (!flush()) return false;
      int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) return fail(currentName_, systemError("close", currentPath_, errno));
      uploads_.paths.push_back(currentPath_);
      uploads_.names.push_back(currentName_);
    }
    current_ = Kind::none;
    return true;
  }

  const std::exception_ptr& failure() const { return failure_; }
  bool limitHit() const { return limitHit_; }

 private:
  enum class Kind { none, file, value, skip };

  bool write(const char* bytes, size_t size) {
    int err = 0;
    if (!writeAll(fd_, bytes, size, err)) return fail(currentName_, systemError("write", currentPath_, err));
    return true;
  }

  bool flush() {
    bool ok = pending_.empty() || write(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
  }

  bool fail(const std::string& name, const Error& cause) {
    failure_ = std::make_exception_ptr(
        Error("couldn't read " + quote(name) + ": " + cause.message(), std::make_exception_ptr(cause)));
    return false;
  }

  Uploads& uploads_;
  Kind current_ = Kind::none;
  int fd_ = -1;
  std::string currentName_, currentPath_;
  std::vector<char> pending_;
  std::int64_t decoded_ = 0;
  std::int64_t valueBytes_ = 0;
  bool limitHit_ = false;
  std::exception_ptr failure_;
};

bool hasBoundary(const std::string& contentType) {
  std::string lower = lowerCase(contentType);
  size_t at = lower.find("boundary=");
  return at != std::string::npos && at + 9 < lower.size();
}

}  // namespace

std::string Uploads::value(const Request& request, const std::string& key) const {
  if (request.http.has_param(key)) return request.http.get_param_value(key);
  for (const auto& [name, text] : fields)
    if (name == key) return text;
  return {};
}

Uploads saveUploads(const Request& request) {
  request.connection.limitBody(uploadLimit);
  const httplib::Request& http = request.http;
  if (request.body == nullptr || !http.is_multipart_form_data())
    throw Error("request Content-Type isn't multipart/form-data");
  if (!hasBoundary(http.get_header_value("Content-Type")))
    throw Error("no multipart boundary param in Content-Type");
  // A declared length over the limit fails at once instead of after
  // streaming a gigabyte to disk.
  if (http.has_header("Content-Length")) {
    const std::string length = http.get_header_value("Content-Length");
    errno = 0;
    char* end = nullptr;
    unsigned long long declared = std::strtoull(length.c_str(), &end, 10);
    if (errno == 0 && end != length.c_str() && declared > static_cast<unsigned long long>(uploadLimit)) {
      request.connection.closeAfterReply();
      throw BodyLimitError(uploadLimit);
    }
  } else if (!http.has_header("Transfer-Encoding")) {
    throw Error("multipart: NextPart: EOF");
  }

  Uploads uploads;
  uploads.dir = WorkDir::create("folvane-");
  bool complete = false;
  {
    UploadSink sink(uploads);
    complete = (*request.body)(
        [&](const httplib::MultipartFormData& part) { return sink.startPart(part); },
        [&](const char* data, size_t size) { return sink.data(data, size); });
    if (complete) complete = sink.finishPart();
    if (!complete) {
      if (request.connection.bodyLimitHit() || sink.limitHit()) {
        request.connection.closeAfterReply();
        throw BodyLimitError(uploadLimit);
      }
      if (sink.failure()) std::rethrow_exception(sink.failure());
      if (request.connection.bodyCutOff()) throw Error("unexpected EOF");
      throw Error("malformed multipart form");
    }
  }
  request.connection.bodyConsumed();

  for (const std::string& path : uploads.paths)
    if (equalsIgnoringCase(extensionOf(path), ".pdf")) relaxPDFVersion(path);
  if (uploads.paths.empty()) throw Error("no files received");
  return uploads;
}

void relaxPDFVersion(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw systemError("open", path, errno);
  char head[1024];
  ssize_t n = 0;
  size_t got = 0;
  while (got < sizeof head && (n = ::read(fd, head + got, sizeof head - got)) > 0)
    got += static_cast<size_t>(n);
  static const char pattern[] = "%PDF-1.";
  const size_t patternSize = sizeof pattern - 1;
  for (size_t i = 0; i + patternSize <= got; ++i) {
    if (std::memcmp(head + i, pattern, patternSize) != 0) continue;
    if (i + patternSize < got && head[i + patternSize] >= '0' && head[i + patternSize] <= '6') {
      if (::pwrite(fd, "7", 1, static_cast<off_t>(i + patternSize)) != 1) {
        int err = errno;
        ::close(fd);
        throw systemError("write", path, err);
      }
    }
    break;
  }
  if (::close(fd) != 0) throw systemError("close", path, errno);
}

std::string validDir(const std::string& folder) {
  std::error_code error;
  if (!folder.empty() && std::filesystem::is_directory(folder, error)) return folder;
  const std::string& fallback = settings().defaultOutDir;
  std::filesystem::create_directories(fallback, error);
  return fallback;
}

std::string targetDir(const Request& request, const Uploads& uploads) {
  return validDir(uploads.value(request, "outDir"));
}

Deadline convCtx(const Request& request) {
  Connection* connection = &request.connection;
  return Deadline(std::chrono::minutes(15), [connection] { return connection->clientGone(); });
}

void writeFileFrom(const std::string& path, int source, CreateMode mode) {
  int flags = O_CREAT | O_RDWR | O_CLOEXEC | (mode == CreateMode::exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    if (errno == EEXIST && mode == CreateMode::exclusive) throw NameTaken("file exists: " + path);
    throw systemError("open", path, errno);
  }
  int err = 0;
  std::string op;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      op = "read";
      break;
    }
    if (n == 0) break;
    if (!writeAll(fd, buffer.data(), static_cast<size_t>(n), err)) {
      op = "write";
      break;
    }
  }
  if (err == 0) {
    err = platform::syncFile(fd);
    if (err != 0) op = "sync";
  }
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    op = "close";
  }
  if (err != 0) {
    ::unlink(path.c_str());
    throw systemError(op, path, err);
  }
}

std::int64_t fileSize(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace folvane
