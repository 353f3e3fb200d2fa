// A PDF whose every page links to the next and has an outline entry: the
// shape that makes a merge's link and outline work grow with the pages.
// Shared by the tests and the benchmarks, so it needs only QPDF.
#pragma once

#include <string>

namespace testing_pdf {

// Writes `pages` Letter pages; page n shows "Page n" and links to page n+1
// (the last to the first). Returns `path`.
std::string writeLinkedPdf(const std::string& path, int pages);

}  // namespace testing_pdf
