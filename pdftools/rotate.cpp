/*
 * Rotates pages of each uploaded PDF by a multiple of 90 degrees and publishes the results.
 * handleRotate reads the angle and an optional page list, has every upload validated (and repaired
 * if needed) through openPreparedPDFs before any is rotated, then calls rotateInto for each
 * document, which sets an explicit /Rotate on the chosen pages and writes the file.
 */
#include "pdftools/rotate.h"

#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "core/error.h"
#include "core/reply.h"
#include "files/intake.h"
#include "files/naming.h"
#include "files/publish.h"
#include "pdftools/pagelist.h"
#include "pdftools/prepare.h"
#include "pdftools/qpdf_io.h"
#include "pdftools/tool_common.h"
#include "pdftools/tools.h"

namespace folvane {

namespace pdf {

int addRotation(long long current, long long degrees) {
  // Both terms are reduced first so that the sum can't overflow, then a negative result wraps: 270
  // plus 180 gives 90, and 0 plus -90 gives -90, then 270.
  long long turned = (current % 360 + degrees % 360) % 360;
  return static_cast<int>(turned < 0 ? turned + 360 : turned);
}

void rotateInto(QPDF& document, const std::string& output, long long degrees,
                const std::optional<PageSelection>& selection, const Deadline& deadline) {
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(document).getAllPages();
  std::vector<int> chosen;
  // Without a page list every page is rotated; a list that selects nothing writes the document
  // unchanged.
  if (selection) {
    chosen = selection->pages(static_cast<int>(pages.size()));
  } else {
    for (size_t page = 1; page <= pages.size(); ++page) chosen.push_back(static_cast<int>(page));
  }
  for (int number : chosen) {
    // The deadline is checked at page numbers 64, 128 and so on; writeDocument checks it again
    // while writing.
    if (number % 64 == 0) deadline.check();
    QPDFPageObjectHelper& page = pages[static_cast<size_t>(number - 1)];
    // The rotation may be inherited from the page tree; the page gets its own.
    QPDFObjectHandle current = page.getAttribute("/Rotate", false);
    // A missing or non-integer Rotate counts as 0.
    long long old = current.isInteger() ? current.getIntValue() : 0;
    page.getObjectHandle().replaceKey("/Rotate",
                                      QPDFObjectHandle::newInteger(addRotation(old, degrees)));
  }
  writeDocument(document, output, deadline);
}

}  // namespace pdf

void handleRotate(Reply& reply, const Request& request) {
  reply.releaseMemory = true;
  Uploads uploads = saveUploads(request);
  long long degrees = parseInteger(uploads.value(request, "degrees"), 90);
  // Zero and angles that aren't multiples of 90 fall back to 90; a negative multiple such as -90
  // is kept and turns the other way.
  if (degrees == 0 || degrees % 90 != 0) degrees = 90;
  std::string pages = trimSpace(uploads.value(request, "pages"));
  std::optional<pdf::PageSelection> selection;
  if (!pages.empty()) selection = readPageList(pages);
  Deadline deadline = convCtx(request);
  // Every upload is validated or repaired before any is rotated, so one that can't be used fails
  // the request before anything is published.
  pdf::PreparedPDFs prepared = pdf::openPreparedPDFs(deadline, uploads.paths, uploads.names);

  std::string folder = targetDir(request, uploads);
  Publisher publisher;
  for (size_t i = 0; i < uploads.paths.size(); ++i) {
    // Outputs are named by upload index, so uploads that share a name don't overwrite each other
    // here.
    std::string rotated = uploads.dir.file("r" + std::to_string(i) + ".pdf");
    try {
      pdf::rotateInto(*prepared.documents[i], rotated, degrees, selection, deadline);
    } catch (...) {
      throw wrapCurrent("rotating " + quote(uploads.names[i]) + " failed: ");
    }
    prepared.documents[i].reset();  // done with it: its memory goes back now
    publisher.add(rotated, folder, baseName(uploads.names[i]) + " - rotated.pdf");
  }

  // The note gives the angle as it was taken, e.g. "rotated -90°", followed by any repair notes.
  replyResult(reply, publisher, folder,
              withNotes("rotated " + std::to_string(degrees) + "\u00b0", prepared.notes));
}

}  // namespace folvane
