#include <memory>
#include <numeric>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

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
void mergeFiles(const std::vector<std::string>& paths, const std::string& output,
                const Deadline& deadline) {
  pdf::DocumentBuilder builder;
  // The sources must stay open until the merged file is written.
  std::vector<std::unique_ptr<QPDF>> sources;
  for (const std::string& path : paths) {
    sources.push_back(pdf::openDocument(path));
    QPDF& source = *sources.back();
    std::vector<int> pages(QPDFPageDocumentHelper(source).getAllPages().size());
    std::iota(pages.begin(), pages.end(), 0);
    builder.append(source, pages, pdf::DocumentBuilder::Outline::nested, lastElement(path),
                   deadline);
  }
  builder.write(output, deadline);
}
}  // namespace

void handleMerge(Reply& reply, const Request& request) {
  Uploads uploads = saveUploads(request);
  if (uploads.paths.size() < 2) throw Error("add at least two PDFs to merge");
  Deadline deadline = convCtx(request);
  std::vector<std::string> notes = pdf::preparePDFs(deadline, uploads.paths, uploads.names);

  std::string merged = uploads.dir.file("merged.pdf");
  try {
    mergeFiles(uploads.paths, merged, deadline);
  } catch (...) {
    throw wrapCurrent("merge failed: ");
  }

  std::string folder = targetDir(request, uploads);
  Publisher publisher;
  publisher.add(merged, folder, baseName(uploads.names.front()) + " - merged.pdf");
  replyResult(reply, publisher, folder,
              withNotes(std::to_string(uploads.paths.size()) + " files merged", notes));
}

}  // namespace folvane
