/*
 * Receives a multipart tool request into a new working folder. saveUploads limits the body and
 * checks its declared length, then reads the parts in order: parts without a filename become text
 * fields, and parts named "files" are streamed to numbered files. Stored PDFs get their header
 * version raised afterwards, and the folder is removed along with Uploads when anything throws.
 */
#include "files/intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/error.h"
#include "core/multipart.h"
#include "core/paths.h"
#include "core/platform/unique_fd.h"
#include "core/settings.h"
#include "files/fileio.h"

namespace folvane {

namespace {

// Form values are small (a page list, a folder); this bounds what a request
// can make the server hold in memory.
constexpr std::int64_t valueMemoryLimit = 32 * 1024 * 1024;

// A declared length over the limit fails at once instead of after streaming
// a gigabyte to disk.
void checkDeclaredLength(const Request& request) {
  // This runs before WorkDir::create, so a request declaring neither a length nor a transfer
  // encoding fails before any folder exists.
  if (!request.hasHeader("Content-Length") && !request.hasHeader("Transfer-Encoding"))
    throw Error("multipart: NextPart: EOF");
  refuseDeclaredLengthOver(request, uploadLimit);
}

void storeFile(MultipartReader& form, const std::string& path, const std::string& name) {
  platform::UniqueFd file;
  auto fail = [&] { return wrapCurrent("couldn't read " + quote(name) + ": "); };
  try {
    file = platform::UniqueFd::open(path, O_CREAT | O_TRUNC | O_WRONLY);
  } catch (const Error&) {
    throw fail();
  }
  // Reading the body may fail on its own terms (the limit, a client gone);
  // only the file's own failures are this upload's.
  for (std::string_view piece = form.data(); !piece.empty(); piece = form.data()) {
    try {
      writeAll(file.get(), piece.data(), piece.size(), path);
    } catch (const Error&) {
      throw fail();
    }
  }
  try {
    file.close(path);
  } catch (const Error&) {
    throw fail();
  }
}

}  // namespace

std::string Uploads::value(const Request& request, const std::string& key) const {
  // A query parameter wins over a form field of the same name, and among duplicate fields the
  // first in form order is returned.
  if (request.hasQuery(key)) return request.queryValue(key);
  for (const auto& [name, text] : fields)
    if (name == key) return text;
  return {};
}

void refuseDeclaredLengthOver(const Request& request, std::int64_t limit) {
  const std::string length = request.header("Content-Length");
  if (length.empty()) return;
  errno = 0;
  char* end = nullptr;
  // errno is reset so that ERANGE marks an overflow; a length that overflows or has no digits is
  // not refused here. For example, 2147483648 against 1073741824 throws.
  unsigned long long declared = std::strtoull(length.c_str(), &end, 10);
  if (errno == 0 && end != length.c_str() && declared > static_cast<unsigned long long>(limit))
    throw BodyLimitError(limit);
}

Uploads saveUploads(const Request& request) {
  request.body->limit(uploadLimit);
  std::string boundary = multipartBoundary(request.header("Content-Type"));
  checkDeclaredLength(request);

  Uploads uploads;
  uploads.dir = WorkDir::create("folvane-");
  MultipartReader form(*request.body, boundary);
  PartHeader part;
  std::int64_t valueBytes = 0;
  while (form.next(part)) {
    if (part.filename.empty()) {
      // The field is added before its data is read, so an empty value still appears in fields.
      std::string& text = uploads.fields.emplace_back(part.name, "").second;
      for (std::string_view piece = form.data(); !piece.empty(); piece = form.data()) {
        valueBytes += static_cast<std::int64_t>(piece.size());
        // valueBytes sums all text fields, so many small fields together still reach the 32 MiB
        // bound.
        if (valueBytes > valueMemoryLimit) throw Error("multipart: message too large");
        text.append(piece);
      }
      continue;
    }
    if (part.name != "files") continue;
    std::string name = lastElement(part.filename);
    char number[16];
    // Files are numbered by how many were stored before them, so the third becomes "002" plus its
    // lower-cased extension, such as "002.pdf".
    std::snprintf(number, sizeof number, "%03zu", uploads.paths.size());
    std::string path = uploads.dir.file(number + lowerCase(extensionOf(name)));
    storeFile(form, path, name);
    uploads.paths.push_back(path);
    uploads.names.push_back(name);
  }

  for (const std::string& path : uploads.paths)
    if (equalsIgnoringCase(extensionOf(path), ".pdf")) relaxPDFVersion(path);
  // This is checked after the loop, so a form holding only text fields still fails and its folder
  // is removed.
  if (uploads.paths.empty()) throw Error("no files received");
  return uploads;
}

void relaxPDFVersion(const std::string& path) {
  platform::UniqueFd file = platform::UniqueFd::open(path, O_RDWR);
  char head[1024];
  ssize_t n = 0;
  size_t got = 0;
  // Reads up to the first 1024 bytes, looping because read may return less; a read error just ends
  // the scan.
  while (got < sizeof head && (n = ::read(file.get(), head + got, sizeof head - got)) > 0)
    got += static_cast<size_t>(n);
  static const char pattern[] = "%PDF-1.";
  const size_t patternSize = sizeof pattern - 1;
  // The marker may sit anywhere in those bytes, and only the first match is looked at: "%PDF-1.4"
  // becomes "%PDF-1.7", while "%PDF-1.7" is left alone.
  for (size_t i = 0; i + patternSize <= got; ++i) {
    if (std::memcmp(head + i, pattern, patternSize) != 0) continue;
    if (i + patternSize < got && head[i + patternSize] >= '0' && head[i + patternSize] <= '6') {
      if (::pwrite(file.get(), "7", 1, static_cast<off_t>(i + patternSize)) != 1)
        throw systemError("write", path, errno);
    }
    break;
  }
  file.close(path);
}

std::string validDir(const std::string& folder) {
  std::error_code error;
  // Filesystem errors go to `error` instead of throwing, so a missing or unreadable folder falls
  // back to the default, and a failure to create the default goes unreported.
  if (!folder.empty() && std::filesystem::is_directory(folder, error)) return folder;
  const std::string& fallback = settings().defaultOutDir;
  std::filesystem::create_directories(fallback, error);
  return fallback;
}

std::string targetDir(const Request& request, const Uploads& uploads) {
  return validDir(uploads.value(request, "outDir"));
}

Deadline convCtx(const Request& request) {
  return Deadline(std::chrono::minutes(15), request.clientGone);
}

}  // namespace folvane
