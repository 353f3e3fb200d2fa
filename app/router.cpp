/*
 * Routes each request by its exact path to a handler, sending anything unmatched to the page files
 * built into the program. Every /api/ route is wrapped by auth, which checks that the Host names
 * this server's loopback port and that X-Token equals the page token, and only then runs the
 * handler, turning any exception it throws into an error reply through jsonErr. Page files pass
 * through noCache first, whose headers serveStatic then respects. newMux builds the single table
 * that dispatch reads.
 */
#include "app/router.h"

#include "app/shell.h"
#include "core/error.h"
#include "core/reply.h"
#include "core/settings.h"
#include "images/images.h"
#include "jobs/jobs.h"
#include "pdftools/tools.h"
#include "textpdf/text_to_pdf.h"
#include "ui/resources.h"

namespace folvane {

// Adding the same path twice keeps only the later handler.
void Router::add(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

void Router::dispatch(Reply& reply, const Request& request) const {
  auto route = routes_.find(request.path);
  if (route != routes_.end()) {
    route->second(reply, request);
    return;
  }
  // Built on the first fallback request. A function-local static is initialised thread-safely, so
  // concurrent workers can reach it.
  static const Handler pageFiles = noCache(serveStatic);
  pageFiles(reply, request);
}

namespace {
// Only the page's own origin may use the API: a page on another name that
// resolves to this machine (DNS rebinding) sends its own name as Host.
bool ownHost(const Request& request) {
  std::string host = request.header("Host");
  std::string port = ":" + std::to_string(request.localPort);
  return host == "127.0.0.1" + port || sameName(host, "localhost" + port);
}

bool sameToken(const std::string& given, const std::string& expected) {
  // The length is compared first, so only equal-length tokens get the byte-by-byte comparison.
  if (given.size() != expected.size()) return false;
  // Every byte pair is XORed into diff, with no early exit, so the time taken does not depend on
  // where the first mismatch falls.
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}
}  // namespace

Handler auth(Handler handler) {
  return [handler = std::move(handler)](Reply& reply, const Request& request) {
    if (!ownHost(request) || !sameToken(request.header("X-Token"), settings().pageToken)) {
      reply.status = 403;
      reply.setBody("forbidden\n", "text/plain; charset=utf-8");
      return;
    }
    // Failures are caught from most specific to least, so a folvane::Error keeps its own reply
    // from jsonErr.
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
  return [handler = std::move(handler)](Reply& reply, const Request& request) {
    reply.setHeader("Cache-Control", "no-store");
    const std::string& path = request.path;
    // For "/app.mjs", Content-Type is set before the handler runs, so serveStatic keeps it instead
    // of taking the table's type.
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".mjs") == 0)
      reply.setHeader("Content-Type", "text/javascript");
    handler(reply, request);
  };
}

namespace {
std::string contentTypeFor(const std::string& name) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
  };
  for (const auto& [extension, type] : types) {
    std::string ext = extension;
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
      return type;
  }
  // Any name whose extension is not listed is served as raw bytes.
  return "application/octet-stream";
}
}  // namespace

void serveStatic(Reply& reply, const Request& request) {
  std::string name = request.path;
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  // "/" becomes "index.html", and "/docs/" becomes "docs/index.html".
  if (name.empty() || name.back() == '/') name += "index.html";
  const ui::Resource* file = ui::findResource(name);
  if (file == nullptr) {
    reply.status = 404;
    reply.setBody("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  std::string type =
      reply.hasHeader("Content-Type") ? reply.header("Content-Type") : contentTypeFor(name);
  reply.status = 200;
  // An earlier status or body set by a wrapper is overwritten here. Only Content-Type is taken
  // from it.
  reply.setStaticBody(file->data, file->size, type);
}

void handleInfo(Reply& reply, const Request&) {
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
  mux.add("/api/text-to-pdf", auth(handleTextToPDF));
  mux.add("/api/job/start", auth(handleJobStart));
  mux.add("/api/job/add", auth(handleJobAdd));
  mux.add("/api/job/finish", auth(handleJobFinish));
  mux.add("/api/job/abort", auth(handleJobAbort));
  mux.add("/api/images-to-pdf", auth(handleImagesToPDF));
  mux.add("/api/open", auth(handleOpen));
  mux.add("/api/choose-folder", auth(handleChooseFolder));
  return mux;
}

}  // namespace folvane
