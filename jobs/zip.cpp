/*
 * Writes a zip archive through minizip onto a descriptor that writeNewFile supplies, so minizip
 * never opens the path itself. buildZip fills a table of callbacks that all share one ZipOutput.
 * Each callback retries its POSIX call on EINTR and records the first errno, so zipFailure can
 * report that cause instead of minizip's bare code. addToZip copies each job file into its own
 * Deflate entry in 1 MiB reads and stamps it with the current local time, both as MS-DOS fields
 * and as an extended timestamp. The central directory is written only by the final zipClose.
 */
#include "jobs/zip.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "core/error.h"
#include "core/platform/unique_fd.h"
#include "files/fileio.h"

namespace folvane {

namespace {

// minizip's file access, routed to a descriptor we own. The first failure
// of the system is kept, so the error names its real cause.
struct ZipOutput {
  // Borrowed from writeNewFile; nothing here closes it.
  int fd = -1;
  std::string path;
  int err = 0;
  std::string op;

  // Must run right after the failing system call, while errno still holds that call's code.
  void fail(const char* what) {
    if (err == 0) {
      err = errno;
      op = what;
    }
  }
};

// The value returned becomes the stream passed to every other callback, so returning the opaque
// pointer routes each call to the same ZipOutput; the path and mode are ignored.
voidpf zipOpenStream(voidpf opaque, const void*, int) { return opaque; }

uLong zipRead(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* out = static_cast<ZipOutput*>(stream);
  ssize_t n;
  // A read interrupted by a signal is retried; a real error is recorded and reported to minizip as
  // zero bytes read.
  do n = ::read(out->fd, buffer, size);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    out->fail("read");
    return 0;
  }
  return static_cast<uLong>(n);
}

uLong zipWrite(voidpf, voidpf stream, const void* buffer, uLong size) {
  auto* out = static_cast<ZipOutput*>(stream);
  const char* at = static_cast<const char*>(buffer);
  uLong left = size;
  // write may store fewer bytes than asked, so it is called until all are out; returning less than
  // size tells minizip the write failed.
  while (left > 0) {
    ssize_t n = ::write(out->fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write sets no errno, so EIO is stored to give the error a cause.
      if (n == 0) errno = EIO;
      out->fail("write");
      return size - left;
    }
    at += n;
    left -= static_cast<uLong>(n);
  }
  return size;
}

ZPOS64_T zipTell(voidpf, voidpf stream) {
  auto* out = static_cast<ZipOutput*>(stream);
  off_t at = ::lseek(out->fd, 0, SEEK_CUR);
  if (at < 0) {
    out->fail("seek");
    // The all-bits-set value is what minizip receives as a failed tell.
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(at);
}

long zipSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* out = static_cast<ZipOutput*>(stream);
  // Any origin other than current or end is taken as from the start.
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
               : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                  : SEEK_SET;
  if (::lseek(out->fd, static_cast<off_t>(offset), whence) < 0) {
    out->fail("seek");
    return -1;
  }
  return 0;
}

// The descriptor is closed by its owner, where a failure can be reported.
int zipCloseStream(voidpf, voidpf) { return 0; }

// Lets minizip see the recorded errno as a nonzero error state.
int zipError(voidpf, voidpf stream) { return static_cast<ZipOutput*>(stream)->err; }

Error zipFailure(const ZipOutput& out, int code) {
  // A recorded system failure names the operation and path; otherwise only minizip's numeric code
  // is known.
  if (out.err != 0) return systemError(out.op, out.path, out.err);
  return Error("zip writer failed (" + std::to_string(code) + ")");
}

// The MS-DOS date and time of a local time; dates before 1980 are taken as
// its first day, as the format can't hold them.
uLong dosTime(const std::tm& local) {
  // Year field 0, month 1, day 1 and time 0: the earliest value the format holds.
  if (local.tm_year < 80) return (1u << 21) | (1u << 16);
  // Year since 1980 goes in bits 25 and up, month in 21–24, day in 16–20, hour in 11–15, minute in
  // 5–10, and halved seconds in 0–4. For example, 13:45:31 gives 13<<11 | 45<<5 | 15, and the odd
  // second is lost.
  return (static_cast<uLong>(local.tm_year - 80) << 25) |
         (static_cast<uLong>(local.tm_mon + 1) << 21) | (static_cast<uLong>(local.tm_mday) << 16) |
         (static_cast<uLong>(local.tm_hour) << 11) | (static_cast<uLong>(local.tm_min) << 5) |
         (static_cast<uLong>(local.tm_sec) >> 1);
}

// Extended timestamp (0x5455) holding the modification time only.
std::vector<char> extendedTimestamp(std::time_t when) {
  // Only the low 32 bits of the time are kept, written as little-endian bytes below.
  auto seconds = static_cast<std::uint32_t>(static_cast<std::int64_t>(when));
  // Header ID 0x5455 in little-endian order, a data size of 5 (one flag byte plus four time
  // bytes), then flag 1, meaning only the modification time follows.
  return {0x55,
          0x54,
          5,
          0,
          1,
          static_cast<char>(seconds & 0xff),
          static_cast<char>((seconds >> 8) & 0xff),
          static_cast<char>((seconds >> 16) & 0xff),
          static_cast<char>((seconds >> 24) & 0xff)};
}

void addToZip(zipFile zip, const ZipOutput& out, const std::string& tmp, const std::string& name) {
  // fstat on the opened copy gives the size that the copied byte count is checked against at the
  // end.
  platform::UniqueFd input = platform::UniqueFd::open(tmp, O_RDONLY);
  struct stat info;
  if (::fstat(input.get(), &info) != 0) throw systemError("stat", tmp, errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Empty files are refused rather than written as empty entries.
  if (size == 0) throw Error(name + " is empty");

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  zip_fileinfo entry{};
  entry.dosDate = dosTime(local);
  // The same extra field goes into both the local header and the central directory record.
  std::vector<char> extra = extendedTimestamp(now);
  const uLong flags = zipNameFlagged(name) ? (1u << 11) : 0;
  // Entries are far below 4 GiB; ZIP64 is asked for only where one is not.
  const int zip64 = size >= 0xffffffffu ? 1 : 0;
  // Zip 2.0 on MS-DOS, as the names and times are written.
  const uLong madeBy = 20;
  // Negative window bits ask for raw Deflate data, as zip entries hold; no password is given, so
  // the entry is not encrypted.
  int code = zipOpenNewFileInZip4_64(
      zip, name.c_str(), &entry, extra.data(), static_cast<uInt>(extra.size()), extra.data(),
      static_cast<uInt>(extra.size()), nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
      DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, madeBy, flags, zip64);
  if (code != ZIP_OK) throw zipFailure(out, code);

  // One 1 MiB buffer is reused for every read of this entry.
  std::vector<char> buffer(1 << 20);
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(input.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw systemError("read", tmp, errno);
    if (n == 0) break;
    code = zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(n));
    if (code != ZIP_OK) throw zipFailure(out, code);
    copied += static_cast<std::uint64_t>(n);
  }
  code = zipCloseFileInZip(zip);
  if (code != ZIP_OK) throw zipFailure(out, code);
  // Checked after the entry is closed: a file whose size changed while it was copied is refused.
  if (copied != size) throw Error(name + " was only partly written");
}

}  // namespace

bool zipNameFlagged(const std::string& name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == '\\' || c > 0x7d) return true;
  return false;
}

void buildZip(const std::string& path, const std::vector<JobFile>& files) {
  // The descriptor of the new file arrives here; the path later given to zipOpen2_64 reaches only
  // zipOpenStream, which ignores it.
  writeNewFile(path, CreateMode::replace, [&](int fd) {
    ZipOutput out;
    out.fd = fd;
    out.path = path;
    zlib_filefunc64_def io{};
    io.zopen64_file = zipOpenStream;
    io.zread_file = zipRead;
    io.zwrite_file = zipWrite;
    io.ztell64_file = zipTell;
    io.zseek64_file = zipSeek;
    io.zclose_file = zipCloseStream;
    io.zerror_file = zipError;
    io.opaque = &out;
    zipFile zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (zip == nullptr) throw zipFailure(out, ZIP_ERRNO);
    try {
      for (const JobFile& entry : files) addToZip(zip, out, entry.tmp, entry.name);
    } catch (...) {
      zipClose(zip, nullptr);
      throw;
    }
    // Closing writes the central directory.
    int code = zipClose(zip, nullptr);
    if (code != ZIP_OK) throw zipFailure(out, code);
  });
}

}  // namespace folvane
