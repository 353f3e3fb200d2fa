/*
 * Shrinks each uploaded PDF losslessly and, for each one, publishes whichever is smaller: the
 * optimised copy or the upload itself. Uploads are prepared first, then optimised one by one under
 * the request's deadline into the upload folder. The reply carries a note of the total sizes
 * before and after, followed by any preparation notes.
 */
#include <cstdio>

#include "core/error.h"
#include "core/reply.h"
#include "files/fileio.h"
#include "files/intake.h"
#include "files/naming.h"
#include "files/publish.h"
#include "pdftools/optimise.h"
#include "pdftools/prepare.h"
#include "pdftools/tool_common.h"
#include "pdftools/tools.h"

namespace folvane {

namespace {
std::string compressNote(std::int64_t before, std::int64_t after) {
  std::string note = human(before) + " \u2192 " + human(after);
  // A percentage appears only when the total shrank; for example, 1000 bytes down to 250 gives
  // "75% smaller". Requiring before > 0 also keeps the division defined.
  if (before > 0 && after < before) {
    char percent[64];
    std::snprintf(percent, sizeof percent, " (%.0f%% smaller)",
                  100.0 * static_cast<double>(before - after) / static_cast<double>(before));
    return note + percent;
  }
  return note + " (already well optimized)";
}
}  // namespace

void handleCompress(Reply& reply, const Request& request) {
  Uploads uploads = saveUploads(request);
  Deadline deadline = convCtx(request);
  std::vector<std::string> notes = pdf::preparePDFs(deadline, uploads.paths, uploads.names);

  std::string folder = targetDir(request, uploads);
  Publisher publisher;
  std::int64_t sumBefore = 0, sumAfter = 0;
  for (size_t i = 0; i < uploads.paths.size(); ++i) {
    const std::string& path = uploads.paths[i];
    std::string optimised = uploads.dir.file("c" + std::to_string(i) + ".pdf");
    try {
      pdf::optimisePDF(path, optimised, deadline);
    } catch (...) {
      // Any failure is rethrown with the upload's name in front.
      throw wrapCurrent("compressing " + quote(uploads.names[i]) + " failed: ");
    }
    std::int64_t before = fileSize(path);
    std::int64_t after = fileSize(optimised);
    // Equal sizes keep the upload as it came.
    const std::string& source = after < before ? optimised : path;
    publisher.add(source, folder, baseName(uploads.names[i]) + " - compressed.pdf");
    sumBefore += before;
    // Counting the smaller of the two sizes keeps the totals in line with what is actually
    // published.
    sumAfter += std::min(after, before);
  }

  replyResult(reply, publisher, folder, withNotes(compressNote(sumBefore, sumAfter), notes));
}

}  // namespace folvane
