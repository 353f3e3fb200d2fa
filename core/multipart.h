// multipart/form-data bodies, read part by part as they stream in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace folvane {

// The boundary of a multipart/form-data Content-Type. Throws folvane::Error
// "request Content-Type isn't multipart/form-data" or "no multipart boundary
// param in Content-Type".
std::string multipartBoundary(std::string_view contentType);

struct PartHeader {
  std::string name;      // the form field
  std::string filename;  // as sent (a path's separators included); empty for a value
};

// Walks the parts of a body. Data is handed out in large pieces straight from
// a buffer, with a fast search for the delimiter, so a gigabyte streams
// through without being copied byte by byte.
class MultipartReader {
 public:
  MultipartReader(RequestBody& body, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Moves to the next part, skipping what is left of the current one; false
  // after the closing delimiter. Throws folvane::Error: "multipart: NextPart:
  // EOF" for a body without any part, "malformed multipart form" for broken
  // framing, and whatever reading the body throws.
  bool next(PartHeader& part);

  // The next piece of the current part's data, valid until the next call;
  // empty at the end of the part.
  std::string_view data();

 private:
  bool fill();
  size_t find(size_t from) const;
  size_t findHeaderEnd() const;

  RequestBody& body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  bool partDone_ = false;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace folvane
