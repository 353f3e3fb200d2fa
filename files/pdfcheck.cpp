#include "files/pdfcheck.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

namespace folvane::pdf {

int pageCount(const std::string& path) {
  QPDF document;
  document.setSuppressWarnings(true);
  document.processFile(path.c_str());
  return static_cast<int>(QPDFPageDocumentHelper(document).getAllPages().size());
}

}  // namespace folvane::pdf
