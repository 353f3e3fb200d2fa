#include "app/router.h"

#include <httplib.h>

#include "core/error.h"
#include "core/reply.h"
#include "core/settings.h"
#include "pdftools/tools.h"
#include "ui/resources.h"

namespace folvane {

void Router::add(const std::string& path, Handler handler) {
  routes_[path] = std::move(handler);
}

void Router::dispatch(httplib::Response& reply, const Request& request) const {
  auto route = routes_.find(request.http.path);
  if (route != routes_.end()) {
    route->second(reply, request);
    return;
  }
  static const Handler pageFiles = noCache(serveStatic);
  pageFiles(reply, request);
}

namespace {
bool sameToken(const std::string& given, const std::string& expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}
}  // namespace

Handler auth(Handler handler) {
  return [handler = std::move(handler)](httplib::Response& reply, const Request& request) {
    if (!sameToken(request.http.get_header_value("X-Token"), settings().pageToken)) {
      reply.status = 403;
      reply.set_content("forbidden\n", "text/plain; charset=utf-8");
      return;
    }
    try {
      handler(reply, request);
    } catch (const Error& failure) {
      jsonErr(reply, failure);
    } catch (const std::exception& failure) {
      jsonErr(reply, "unexpected error: " + std::string(failure.what()));
    } catch (...) {
      jsonErr(reply, "unexpected error: unknown failure");
    }
  };
}

Handler noCache(Handler handler) {
  return [handler = std::move(handler)](httplib::Response& reply, const Request& request) {
    reply.set_header("Cache-Control", "no-store");
    const std::string& path = request.http.path;
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".mjs") == 0)
      reply.set_header("Content-Type", "text/javascript");
    handler(reply, request);
  };
}

namespace {
std::string contentTypeFor(const std::string& name) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},  {".mjs", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},                  {".png", "image/png"},
      {".json", "application/json"},              {".ico", "image/x-icon"},
  };
  for (const auto& [extension, type] : types) {
    std::string ext = extension;
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
      return type;
  }
  return "application/octet-stream";
}
}  // namespace

void serveStatic(httplib::Response& reply, const Request& request) {
  std::string name = request.http.path;
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty() || name.back() == '/') name += "index.html";
  const ui::Resource* file = ui::findResource(name);
  if (file == nullptr) {
    reply.status = 404;
    reply.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  std::string type = reply.has_header("Content-Type") ? reply.get_header_value("Content-Type")
                                                      : contentTypeFor(name);
  reply.headers.erase("Content-Type");
  reply.status = 200;
  reply.set_content(reinterpret_cast<const char*>(file->data), file->size, type);
}

void handleInfo(httplib::Response& reply, const Request&) {
  nlohmann::ordered_json info;
  info["outDir"] = settings().defaultOutDir;
  info["version"] = version();
  jsonOut(reply, info);
}

Router newMux() {
  Router mux;
  mux.add("/api/info", auth(handleInfo));
  mux.add("/api/merge", auth(handleMerge));
  mux.add("/api/split", auth(handleSplit));
  mux.add("/api/compress", auth(handleCompress));
  mux.add("/api/rotate", auth(handleRotate));
  return mux;
}

}  // namespace folvane
