// The loopback HTTP server.
//
// Connections are watched by one event loop, so an idle connection, or one
// still sending its headers, costs a socket and no thread. Each request runs
// on a worker thread from a capped pool and pulls its body as the loop hands
// it over. Limits: 30 seconds to send a request's headers (and to start the
// next request on a kept-alive connection); 5 minutes without progress while
// a body arrives or a reply leaves. A request waiting on its handler (a
// conversion, a dialog) has no time limit here. Malformed requests are
// answered and their connection closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace folvane {

class Router;

struct ServerLimits {
  std::chrono::seconds headerTime{30};  // to send a request's headers, or to start the next request
  std::chrono::seconds stallTime{300};  // without progress while a body arrives or a reply leaves
  std::size_t workers = 64;             // requests that run at once; more wait their turn
};

class Server {
 public:
  // Listens on 127.0.0.1 at a port the system chooses, with the system's
  // largest backlog; throws folvane::Error when it can't.
  explicit Server(const Router& router, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;

  // Starts answering on background threads; throws folvane::Error when the
  // event loop can't start.
  void startInBackground();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace folvane
