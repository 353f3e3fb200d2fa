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

// Copies everything readable from `source` into a new file at `path`,
// flushed to disk. Either the complete file is there afterwards or no file
// at all; throws folvane::Error on failure.
void writeFileFrom(const std::string& path, int source, CreateMode mode = CreateMode::replace);
// The same for a request body, read through whatever limit it carries; the
// body's own failures (its limit, a cut-off) pass through unchanged.
void writeFileFrom(const std::string& path, RequestBody& body);

// Creates the file at `path` (permission bits 0666 less the umask), lets
// `fill` write its content through the descriptor, flushes it to disk and
// closes it. Either the complete file is there afterwards or no file at all.
void writeNewFile(const std::string& path, CreateMode mode,
                  const std::function<void(int fd)>& fill);

// Writes all of `size` bytes; throws folvane::Error "write PATH: reason".
void writeAll(int fd, const char* data, size_t size, const std::string& pathForMessage);

// The whole content of the file at `path`; throws folvane::Error
// "open PATH: reason" or "read PATH: reason".
std::string readWholeFile(const std::string& path);

// The size of a file in bytes, following links; 0 when it can't be examined.
std::int64_t fileSize(const std::string& path);

}  // namespace folvane
