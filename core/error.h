// The one error type for failures meant for the user.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace folvane {

// A failure whose message is a sentence for the user. When it wraps a cause,
// the cause stays reachable through findCause(), whatever wraps it.
class Error : public std::exception {
 public:
  explicit Error(std::string message);
  Error(std::string message, std::exception_ptr cause);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// Reading a request body past its byte limit.
class BodyLimitError : public Error {
 public:
  explicit BodyLimitError(std::int64_t limit);
  std::int64_t limit() const noexcept { return limit_; }

 private:
  std::int64_t limit_;
};

// The conversion deadline passed, or the client went away.
class DeadlineError : public Error {
 public:
  using Error::Error;
};

// Builds "<message><cause text>" for a caught exception and keeps the cause:
// the %w of the messages. Call inside a catch block.
Error wrapCurrent(const std::string& prefix, const std::string& suffix = "");

// The text of the exception in flight; call inside a catch block.
std::string currentText();

// Looks through `error` and everything it wraps for an exception of type T.
template <class T>
const T* findCause(const std::exception& error) {
  const std::exception* at = &error;
  while (at != nullptr) {
    if (auto* hit = dynamic_cast<const T*>(at)) return hit;
    auto* wrapper = dynamic_cast<const Error*>(at);
    if (wrapper == nullptr || !wrapper->cause()) return nullptr;
    try {
      std::rethrow_exception(wrapper->cause());
    } catch (const std::exception& inner) {
      // The cause lives as long as the exception_ptr inside *wrapper.
      at = &inner;
    } catch (...) {
      return nullptr;
    }
  }
  return nullptr;
}

// An error from the operating system, worded "op path: reason".
Error systemError(const std::string& op, const std::string& path, int errorNumber);

// %q: the text in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quote(const std::string& text);

}  // namespace folvane
