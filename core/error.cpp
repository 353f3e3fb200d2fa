/*
 * Builds user-facing errors: plain messages, wrapped causes kept as exception_ptr,
 * operating-system errors worded "op path: reason", and quoting of text for messages.
 */
#include "core/error.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace folvane {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, std::exception_ptr cause)
    : message_(std::move(message)), cause_(std::move(cause)) {}

BodyLimitError::BodyLimitError(std::int64_t limit)
    : Error("http: request body too large"), limit_(limit) {}

std::string currentText() {
  try {
    // Rethrows the exception in flight to read its text; called outside a catch block, throw;
    // calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

Error wrapCurrent(const std::string& prefix, const std::string& suffix) {
  // The stored current_exception is what findCause later walks through.
  return Error(prefix + currentText() + suffix, std::current_exception());
}

Error systemError(const std::string& op, const std::string& path, int errorNumber) {
  std::string text = op;
  // An empty path gives "op: reason"; op "open" with path "/x" gives "open /x: " followed by the
  // strerror text.
  if (!path.empty()) text += " " + path;
  text += ": ";
  text += std::strerror(errorNumber);
  return Error(text);
}

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Other control bytes and DEL become \xNN, e.g. 0x01 becomes \x01; bytes from 0x80 up pass
        // unchanged, so UTF-8 stays intact.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace folvane
