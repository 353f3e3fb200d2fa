// Whole-file operations that intake and publishing share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/http.h"

namespace folvane {

// A name that was free when chosen is taken by the time it is written.
class NameTaken : public Error {
 public:
  using Error::Error;
};

enum class CreateMode {
  replace,    // create, or empty an existing file
  exclusive,  // throw NameTaken when the path exists
};

// Whether a new file reaches the disk before it counts as written. A file
// staged in a working folder needn't: the publisher flushes what it
// publishes, and a staged file that is never published is thrown away.
enum class Flush {
  toDisk,
  no,
};

// Copies everything readable from `source` into a new file at `path`,
// flushed to disk. Either the complete file is there afterwards or no file
// at all; throws folvane::Error on failure.
void writeFileFrom(const std::string& path, int source, CreateMode mode = CreateMode::replace);
// Stages a request body in a new file at `path` (not flushed), read through
// whatever limit the body carries; the body's own failures (its limit, a
// cut-off) pass through unchanged.
void writeFileFrom(const std::string& path, RequestBody& body);

// Creates the file at `path` (permission bits 0666 less the umask), lets
// `fill` write its content through the descriptor, flushes it to disk as
// `flush` says and closes it. Either the complete file is there afterwards or
// no file at all.
void writeNewFile(const std::string& path, CreateMode mode, const std::function<void(int fd)>& fill,
                  Flush flush = Flush::toDisk);

// Writes all of `size` bytes; throws folvane::Error "write PATH: reason".
void writeAll(int fd, const char* data, size_t size, const std::string& pathForMessage);

// The whole content of the file at `path`; throws folvane::Error
// "open PATH: reason" or "read PATH: reason".
std::string readWholeFile(const std::string& path);

// The size of a file in bytes, following links; 0 when it can't be examined.
std::int64_t fileSize(const std::string& path);

}  // namespace folvane
