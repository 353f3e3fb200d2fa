// Exact-path routing, the token check, and the page files.
#pragma once

#include <string>
#include <unordered_map>

#include "core/http.h"

namespace folvane {

class Router {
 public:
  // Routes `path` (matched exactly, any method) to `handler`.
  void add(const std::string& path, Handler handler);

  // Sends the request to its route, or to the page files.
  void dispatch(Reply& reply, const Request& request) const;

 private:
  std::unordered_map<std::string, Handler> routes_;
};

// The router with every route of the program.
Router newMux();

// Wraps an /api/ handler in the checks that the request comes from the page
// (the Host is this server's own address, the X-Token is the page token; a
// failure of either gets 403 "forbidden" without the body being read) and a
// guard that turns any failure escaping the handler into an error reply.
Handler auth(Handler handler);

// Wraps the page-file handler: no caching, and ".mjs" served as JavaScript.
Handler noCache(Handler handler);

// Serves the page files built into the program.
void serveStatic(Reply& reply, const Request& request);

// /api/info: the default output folder and the version.
void handleInfo(Reply& reply, const Request& request);

}  // namespace folvane
