/*
 * Writes a test PDF whose link and outline data grow with the page count. A first loop creates
 * `count` pages that share one font object. A second loop runs once all pages exist: it gives each
 * page a link annotation to the next page and chains one outline entry per page through /Prev and
 * /Next under a single /Outlines dictionary.
 */
#include "support/linked_pdf.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace testing_pdf {

std::string writeLinkedPdf(const std::string& path, int count) {
  QPDF pdf;
  pdf.emptyPDF();
  auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  QPDFPageDocumentHelper helper(pdf);
  for (int n = 1; n <= count; ++n) {
    auto page = QPDFObjectHandle::parse(&pdf, "<< /Type /Page /MediaBox [0 0 612 792] >>");
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(
                        &pdf, "BT /F1 24 Tf 72 700 Td (Page " + std::to_string(n) + ") Tj ET\n"));
    page.replaceKey("/Resources",
                    QPDFObjectHandle::parse(&pdf, "<< /Font << /F1 " + font.unparse() + " >> >>"));
    // false appends the page at the end, so pages keep the order 1 to count.
    helper.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
  }
  // Links point forward, so every page must exist before any link is made.
  auto pages = pdf.getAllPages();
  auto outlines = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
  QPDFObjectHandle prev;
  for (int n = 0; n < count; ++n) {
    // The modulo wraps the last page to the first: with 3 pages, index 2 links to index 0.
    auto next = pages[static_cast<size_t>((n + 1) % count)].unparse();
    pages[static_cast<size_t>(n)].replaceKey(
        "/Annots",
        QPDFObjectHandle::parse(
            &pdf, "[<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /Dest [" + next + " /Fit] >>]"));
    auto entry = pdf.makeIndirectObject(
        QPDFObjectHandle::parse(&pdf, "<< /Title (Page " + std::to_string(n + 1) + ") /Dest [" +
                                          pages[static_cast<size_t>(n)].unparse() + " /Fit] >>"));
    entry.replaceKey("/Parent", outlines);
    // prev is still uninitialized on the first pass, so that entry becomes /First. Each later
    // entry is linked both ways to the one before it.
    if (prev.isInitialized()) {
      prev.replaceKey("/Next", entry);
      entry.replaceKey("/Prev", prev);
    } else {
      outlines.replaceKey("/First", entry);
    }
    prev = entry;
  }
  // After the loop, prev is the final entry.
  outlines.replaceKey("/Last", prev);
  pdf.getRoot().replaceKey("/Outlines", outlines);
  QPDFWriter writer(pdf, path.c_str());
  writer.write();
  return path;
}

}  // namespace testing_pdf
