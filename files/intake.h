// Receiving a tool request's files, and what every tool handler needs next:
// the target folder and the conversion deadline.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/http.h"
#include "files/workdir.h"

namespace folvane {

// Bytes a tool request may carry, counted over its whole body.
constexpr std::int64_t uploadLimit = 1073741824;

// What saveUploads received: each file part named "files" stored as
// "%03d<ext>" in a new working folder, beside the name the browser sent.
struct Uploads {
  WorkDir dir;                     // removed with everything inside when destroyed
  std::vector<std::string> paths;  // saved copies, in form order
  std::vector<std::string> names;  // upload names, in step with paths
  std::vector<std::pair<std::string, std::string>> fields;  // other form values, in order

  // The first value of a field: the URL query first, then the form body;
  // empty text when missing.
  std::string value(const Request& request, const std::string& key) const;
};

// Streams the multipart body straight to disk, never holding a file in
// memory. Throws folvane::Error: the body-limit error, the form's own
// failure, "no files received", or "couldn't read %q: %w" for a part that
// can't be stored. On failure nothing is left behind.
Uploads saveUploads(const Request& request);

// Throws BodyLimitError(limit) when the request declares a Content-Length
// over `limit`, so that nothing is stored first.
void refuseDeclaredLengthOver(const Request& request, std::int64_t limit);

// Marks a PDF whose header says version 1.0 to 1.6 as 1.7, in place.
void relaxPDFVersion(const std::string& path);

// Where a request's results go: its "outDir" when that names an existing
// folder, else the default output folder (created when missing).
std::string targetDir(const Request& request, const Uploads& uploads);
std::string validDir(const std::string& folder);

// 15 minutes from now, ended early when the client goes away.
Deadline convCtx(const Request& request);

}  // namespace folvane
