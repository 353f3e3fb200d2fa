/*
 * Field lookups scan the Fields vectors in order and return the first match. Header names compare
 * case-insensitively with ASCII-only folding, while query keys compare exactly. Reply holds either
 * an owned string or a borrowed static pointer as its body, and setting either clears the other.
 * BufferBody enforces its byte limit by letting one byte past it be read.
 */
#include "core/http.h"

#include <algorithm>
#include <cstring>

#include "core/error.h"

namespace folvane {

// Only ASCII letters are folded, so any other bytes must match exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
// A linear scan: among duplicates, the first in order wins.
const std::string* firstOf(const Fields& fields, std::string_view name, bool anyCase) {
  for (const auto& [key, value] : fields)
    if (anyCase ? sameName(key, name) : key == name) return &value;
  return nullptr;
}
}  // namespace

size_t BufferBody::read(char* out, size_t size) {
  size_t left = bytes_.size() - at_;
  if (limit_ >= 0) {
    // One byte past the limit tells a body that is too large from one that
    // ends right at it.
    std::int64_t allowed = limit_ + 1 - static_cast<std::int64_t>(at_);
    size = std::min<size_t>(size, static_cast<size_t>(std::max<std::int64_t>(allowed, 0)));
  }
  size_t n = std::min(size, left);
  std::memcpy(out, bytes_.data() + at_, n);
  at_ += n;
  // Thrown only once a byte past the limit has actually been consumed.
  if (limit_ >= 0 && static_cast<std::int64_t>(at_) > limit_) throw BodyLimitError(limit_);
  return n;
}

std::string Request::header(std::string_view name) const {
  const std::string* value = firstOf(headers, name, true);
  return value == nullptr ? std::string() : *value;
}

bool Request::hasHeader(std::string_view name) const {
  return firstOf(headers, name, true) != nullptr;
}

size_t Request::headerCount(std::string_view name) const {
  // Counts every occurrence, whereas header() returns only the first.
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& field) {
    return sameName(field.first, name);
  }));
}

std::string Request::queryValue(std::string_view key) const {
  const std::string* value = firstOf(query, key, false);
  return value == nullptr ? std::string() : *value;
}

bool Request::hasQuery(std::string_view key) const { return firstOf(query, key, false) != nullptr; }

void Reply::setHeader(std::string_view name, std::string value) {
  // Removing first keeps at most one entry per name, whatever case earlier calls used; the new
  // entry goes last.
  removeHeader(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void Reply::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& field) { return sameName(field.first, name); });
}

std::string Reply::header(std::string_view name) const {
  const std::string* value = firstOf(headers_, name, true);
  return value == nullptr ? std::string() : *value;
}

bool Reply::hasHeader(std::string_view name) const {
  return firstOf(headers_, name, true) != nullptr;
}

void Reply::setBody(std::string body, std::string contentType) {
  // The owned and static bodies are exclusive: nulling the static pointer lets body() return this
  // string.
  owned_ = std::move(body);
  static_ = nullptr;
  staticSize_ = 0;
  setHeader("Content-Type", std::move(contentType));
}

void Reply::setStaticBody(const void* data, size_t size, std::string contentType) {
  owned_.clear();
  static_ = static_cast<const char*>(data);
  staticSize_ = size;
  setHeader("Content-Type", std::move(contentType));
}

std::string_view Reply::body() const {
  // A set static pointer takes precedence over the owned string.
  if (static_ != nullptr) return {static_, staticSize_};
  return owned_;
}

}  // namespace folvane
