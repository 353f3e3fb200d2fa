// Folvane's own view of an HTTP exchange: what a route handler reads of a
// request and writes of its reply. No HTTP library appears here, so handlers
// can be driven without a socket; the server in app/ fills these in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folvane {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request body, pulled by the handler as it arrives.
class RequestBody {
 public:
  virtual ~RequestBody() = default;

  // Waits for at least one byte and copies up to `size` bytes into `out`;
  // returns 0 once the body has ended. Throws BodyLimitError past the limit
  // and folvane::Error ("unexpected EOF") when the body was cut off.
  virtual size_t read(char* out, size_t size) = 0;

  // From now on, a body longer than `bytes` (counted from its first byte)
  // fails to read with BodyLimitError.
  virtual void limit(std::int64_t bytes) = 0;
};

// A body held in memory; for requests made without a socket.
class BufferBody final : public RequestBody {
 public:
  explicit BufferBody(std::string bytes = {}) : bytes_(std::move(bytes)) {}
  size_t read(char* out, size_t size) override;
  void limit(std::int64_t bytes) override { limit_ = bytes; }

 private:
  std::string bytes_;
  size_t at_ = 0;
  std::int64_t limit_ = -1;
};

struct Request {
  std::string method;
  std::string path;   // percent-decoded, without the query
  Fields query;       // the URL query, decoded, in order
  Fields headers;     // in arrival order; names as the client wrote them
  int localPort = 0;  // the listener's port, for the Host check
  RequestBody* body = nullptr;
  // True once the client has closed its side or the connection failed.
  std::function<bool()> clientGone;

  // The first value of a header (names without regard to case); empty text
  // when missing.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // How many times a header was sent.
  size_t headerCount(std::string_view name) const;
  // The first value of a URL query field; empty text when missing.
  std::string queryValue(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
};

// A reply under construction. The server sends it once the handler returns.
class Reply {
 public:
  int status = 200;
  // Close the connection once this reply is written.
  bool closeConnection = false;
  // Once this reply is written, hand the memory the request freed back to
  // the system: a conversion that held whole documents leaves much of it
  // free in the allocator's pools.
  bool releaseMemory = false;

  // Replaces any earlier value of the header (names without regard to case).
  void setHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  const Fields& headers() const { return headers_; }

  // The body, with its Content-Type (replacing an earlier one).
  void setBody(std::string body, std::string contentType);
  // A body that lives as long as the program (the page files): not copied.
  void setStaticBody(const void* data, size_t size, std::string contentType);

  std::string_view body() const;

 private:
  Fields headers_;
  std::string owned_;
  const char* static_ = nullptr;
  size_t staticSize_ = 0;
};

using Handler = std::function<void(Reply&, const Request&)>;

// ASCII case-insensitive comparison, as header names are compared.
bool sameName(std::string_view a, std::string_view b);

}  // namespace folvane
