// What a route handler sees of a request and of the connection it came on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace folvane {

// The connection a request arrived on, as far as handlers need it.
class Connection {
 public:
  virtual ~Connection() = default;

  // True once the client has closed or reset its side.
  virtual bool clientGone() const = 0;

  // From now on, reading more than `limit` bytes of this request's body fails;
  // bodyLimitHit() then tells that this was the reason.
  virtual void limitBody(std::int64_t limit) = 0;
  virtual bool bodyLimitHit() const = 0;

  // Reading the body stopped because the client closed the connection or
  // the connection failed.
  virtual bool bodyCutOff() const = 0;

  // The handler has read the whole body (so the connection can carry another
  // request).
  virtual void bodyConsumed() = 0;

  // Close the connection once the reply is written.
  virtual void closeAfterReply() = 0;
};

struct Request {
  const httplib::Request& http;
  // Reads the body as it arrives; null when the request has no body to stream.
  const httplib::ContentReader* body;
  Connection& connection;

  // The first value of a form or query field: the URL query comes first,
  // then fields the handler collected from the body.
  std::string queryValue(const std::string& key) const;
};

using Handler = std::function<void(httplib::Response&, const Request&)>;

}  // namespace folvane
