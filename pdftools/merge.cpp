/*
 * Joins two or more uploaded PDFs into one file and publishes it under the first upload's name.
 * Every page of each source is taken, sources in upload order. All sources are opened and prepared
 * together, then moved one by one into a DocumentBuilder, which gives each source a nested outline
 * entry and writes the result under the request's deadline.
 */
#include <memory>
#include <numeric>
#include <qpdf/QPDF.hh>
#include <utility>

#include "core/error.h"
#include "core/paths.h"
#include "core/reply.h"
#include "files/intake.h"
#include "files/naming.h"
#include "files/publish.h"
#include "pdftools/pagecopy.h"
#include "pdftools/prepare.h"
#include "pdftools/qpdf_io.h"
#include "pdftools/tool_common.h"
#include "pdftools/tools.h"

namespace folvane {

namespace {
// Each source is closed as soon as its pages are in: the builder keeps
// nothing of it but the file its streams are read from.
void mergeFiles(std::vector<std::unique_ptr<QPDF>> sources, const std::vector<std::string>& paths,
                const std::string& output, const Deadline& deadline) {
  pdf::DocumentBuilder builder;
  for (size_t i = 0; i < sources.size(); ++i) {
    // Lists every page as an index from 0 to n-1, so a three-page source gives 0, 1, 2. The count
    // is read here, before the next line moves the source into the builder.
    std::vector<int> pages(sources[i]->getAllPages().size());
    std::iota(pages.begin(), pages.end(), 0);
    builder.append(std::move(sources[i]), pages, pdf::DocumentBuilder::Outline::nested,
                   lastElement(paths[i]), deadline);
  }
  builder.write(output, deadline);
}
}  // namespace

void handleMerge(Reply& reply, const Request& request) {
  reply.releaseMemory = true;
  Uploads uploads = saveUploads(request);
  // Checked before any PDF is opened or prepared.
  if (uploads.paths.size() < 2) throw Error("add at least two PDFs to merge");
  Deadline deadline = convCtx(request);
  pdf::PreparedPDFs prepared = pdf::openPreparedPDFs(deadline, uploads.paths, uploads.names);
  const std::vector<std::string>& notes = prepared.notes;

  std::string merged = uploads.dir.file("merged.pdf");
  try {
    mergeFiles(std::move(prepared.documents), uploads.paths, merged, deadline);
  } catch (...) {
    throw wrapCurrent("merge failed: ");
  }

  std::string folder = targetDir(request, uploads);
  Publisher publisher;
  // The output takes its name from the first upload only.
  publisher.add(merged, folder, baseName(uploads.names.front()) + " - merged.pdf");
  replyResult(reply, publisher, folder,
              withNotes(std::to_string(uploads.paths.size()) + " files merged", notes));
}

}  // namespace folvane
