// The loopback HTTP server: one thread per connection, a 30-second limit on
// waiting for and reading request headers and none on bodies or replies, and
// request bodies read under the limits that handlers set.
#pragma once

#include <memory>
#include <string>

#include "core/http.h"

namespace folvane {

class Router;

class Server {
 public:
  // Listens on 127.0.0.1 at a port the system chooses; throws folvane::Error
  // when it can't.
  explicit Server(const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;

  // Serves on a background thread until the process ends.
  void startInBackground();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace folvane
