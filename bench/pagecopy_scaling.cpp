// How the page copier's time grows with the page count: merging a document
// whose every page carries a link and an outline entry, at 250 and at 2,000
// pages. A copier that scans all pages per page would take about 64 times
// as long for eight times the pages; a linear one about 8 times.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <vector>

#include "core/deadline.h"
#include "pdftools/pagecopy.h"
#include "pdftools/qpdf_io.h"
#include "support/linked_pdf.h"

namespace {

double timeMerge(const std::string& path, int count) {
  auto source = folvane::pdf::openDocument(path);
  std::vector<int> pages(static_cast<size_t>(count));
  std::iota(pages.begin(), pages.end(), 0);
  auto start = std::chrono::steady_clock::now();
  folvane::pdf::DocumentBuilder builder;
  builder.append(*source, pages, folvane::pdf::DocumentBuilder::Outline::nested, "all",
                 folvane::Deadline::unlimited());
  builder.write(path + ".out.pdf", folvane::Deadline::unlimited());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / "folvane-bench-pagecopy";
  std::filesystem::create_directories(dir);
  std::string small = testing_pdf::writeLinkedPdf((dir / "250.pdf").string(), 250);
  std::string large = testing_pdf::writeLinkedPdf((dir / "2000.pdf").string(), 2000);
  timeMerge(small, 250);  // warm up
  double smallTime = timeMerge(small, 250);
  double largeTime = timeMerge(large, 2000);
  std::printf("250 pages: %.3f s\n2000 pages: %.3f s\nratio: %.1f (linear: 8, quadratic: 64)\n",
              smallTime, largeTime, largeTime / smallTime);
  std::filesystem::remove_all(dir);
  return 0;
}
