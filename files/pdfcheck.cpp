/*
 * Counts a PDF's pages by reading it through readDocument and taking the size of QPDF's page list.
 */
#include "files/pdfcheck.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "files/pdfsource.h"

namespace folvane::pdf {

int pageCount(const std::string& path) {
  std::unique_ptr<QPDF> document = readDocument(path);
  return static_cast<int>(QPDFPageDocumentHelper(*document).getAllPages().size());
}

}  // namespace folvane::pdf
