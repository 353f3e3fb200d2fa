/*
 * Serves the Split route: it saves the uploads, opens them all as prepared PDFs, then handles each
 * file in one of two ways. In "range" mode it extracts one page selection into a single PDF.
 * Otherwise it cuts the file into runs of `span` pages, one PDF each, inside a per-upload folder.
 * splitInto names each part stem_first[-last]. handleSplit then lists that folder in sorted order
 * and publishes each part into a subfolder, taking the label back from the text after the last
 * underscore. Each entry of prepared.documents is moved into exactly one of splitInto or trimTo,
 * which take ownership of it.
 */
#include "pdftools/split.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <qpdf/QPDF.hh>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/paths.h"
#include "core/platform/unique_fd.h"
#include "core/reply.h"
#include "files/intake.h"
#include "files/naming.h"
#include "files/publish.h"
#include "pdftools/pagecopy.h"
#include "pdftools/pagelist.h"
#include "pdftools/prepare.h"
#include "pdftools/qpdf_io.h"
#include "pdftools/tool_common.h"
#include "pdftools/tools.h"

namespace folvane {

namespace pdf {

void splitInto(std::unique_ptr<QPDF> source, const std::string& input, const std::string& folder,
               long long span, const Deadline& deadline) {
  // Page indices used below are zero-based; only the labels add one.
  int count = static_cast<int>(source->getAllPages().size());
  PageSource pages(*source, true);
  // The suffix test is case-sensitive, so only an exact lowercase ".pdf" is cut from the stem.
  std::string stem = lastElement(input);
  if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".pdf") == 0)
    stem.resize(stem.size() - 4);
  // Example: 5 pages with span 2 give runs [0,1], [2,3], [4], labelled "1-2", "3-4" and "5". For
  // the last run, first=4 and last=min(6,5)-1=4, so no "-" part is added.
  for (long long first = 0; first < count; first += span) {
    // The sum and the min are done in long long, so a span far beyond the page count clamps to
    // count and yields one part holding every page.
    int last = static_cast<int>(std::min<long long>(first + span, count)) - 1;
    std::vector<int> chosen;
    for (int page = static_cast<int>(first); page <= last; ++page) chosen.push_back(page);
    // Each part gets its own builder, so no pages carry over from one part to the next.
    DocumentBuilder part;
    part.append(pages, chosen, DocumentBuilder::Outline::flat, "", deadline);
    std::string label = std::to_string(first + 1);
    if (last > first) label += "-" + std::to_string(last + 1);
    part.write(joinPath(folder, stem + "_" + label + ".pdf"), deadline);
  }
}

void trimTo(std::unique_ptr<QPDF> source, const std::string& output, const PageSelection& selection,
            const Deadline& deadline) {
  int count = static_cast<int>(source->getAllPages().size());
  std::vector<int> pages;
  // selection.pages yields one-based page numbers that lie within count; DocumentBuilder wants
  // zero-based indices.
  for (int page : selection.pages(count)) pages.push_back(page - 1);
  if (pages.empty()) {
    // Nothing selected: an empty file, which publishing refuses.
    platform::UniqueFd::open(output, O_CREAT | O_TRUNC | O_WRONLY).close(output);
    return;
  }
  DocumentBuilder trimmed;
  // The document itself is moved into the builder, unlike splitInto, which reads through a
  // PageSource over it.
  trimmed.append(std::move(source), pages, DocumentBuilder::Outline::flat, "", deadline);
  trimmed.write(output, deadline);
}

}  // namespace pdf

namespace {

// Turns the typed page list into a name fragment: commas become underscores and spaces are
// dropped, so "1-3, 5" becomes "1-3_5".
std::string pageLabel(const std::string& pages) {
  std::string label;
  for (char c : pages) {
    if (c == ',') {
      label += '_';
    } else if (c != ' ') {
      label += c;
    }
  }
  return label;
}

// The split parts in byte order of their names.
std::vector<std::string> partsIn(const std::string& folder) {
  std::vector<std::string> parts;
  // directory_iterator yields entries in no fixed order, hence the sort below. Only names ending
  // in lowercase ".pdf" are taken.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string path = entry.path().string();
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".pdf") == 0) parts.push_back(path);
  }
  // Byte order is not numeric order: with span 1 and ten pages, "_10.pdf" sorts before "_2.pdf".
  std::sort(parts.begin(), parts.end());
  return parts;
}

// Takes only the text after the last '_', so a stem that itself contains underscores still gives
// just "3-4" for "a_b_3-4.pdf".
std::string partLabel(const std::string& path) {
  std::string name = lastElement(path);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".pdf") == 0)
    name.resize(name.size() - 4);
  size_t underscore = name.rfind('_');
  return underscore == std::string::npos ? name : name.substr(underscore + 1);
}

}  // namespace

void handleSplit(Reply& reply, const Request& request) {
  reply.releaseMemory = true;
  Uploads uploads = saveUploads(request);
  Deadline deadline = convCtx(request);
  // Every upload is opened and prepared before any output is written. The notes gathered here are
  // appended to the final reply.
  pdf::PreparedPDFs prepared = pdf::openPreparedPDFs(deadline, uploads.paths, uploads.names);

  std::string folder = targetDir(request, uploads);
  // Any mode other than exactly "range" falls through to splitting.
  std::string mode = uploads.value(request, "mode");
  Publisher publisher;
  // The result folder stays the target folder unless there is exactly one upload and it was split,
  // in which case it becomes that upload's subfolder.
  std::string resultDir = folder;
  for (size_t i = 0; i < uploads.paths.size(); ++i) {
    const std::string& path = uploads.paths[i];
    const std::string& name = uploads.names[i];
    std::string base = baseName(name);
    if (mode == "range") {
      // The same "pages" field is read on every pass, so one selection applies to every uploaded
      // file.
      std::string pages = trimSpace(uploads.value(request, "pages"));
      if (pages.empty()) throw Error("enter the pages to extract, e.g. 1-3,5");
      pdf::PageSelection selection = readPageList(pages);
      // Each extract is written as x<i>.pdf in the upload folder before it is published under its
      // readable name.
      std::string output = uploads.dir.file("x" + std::to_string(i) + ".pdf");
      try {
        pdf::trimTo(std::move(prepared.documents[i]), output, selection, deadline);
      } catch (...) {
        // wrapCurrent puts the file name in front of whatever was thrown, whether a QPDF exception
        // or a DeadlineError.
        throw wrapCurrent("extract from " + quote(name) + " failed: ");
      }
      publisher.add(output, folder, base + " - pages " + pageLabel(pages) + ".pdf");
      continue;
    }

    // A missing or non-numeric span falls back to 1, and max clamps 0 or negative values to 1, so
    // the loop in splitInto always advances.
    long long span = std::max<long long>(parseInteger(uploads.value(request, "span"), 1), 1);
    std::string partsDir = uploads.dir.file("split" + std::to_string(i));
    std::error_code error;
    // The error_code overload turns a failure into an Error with the path instead of a filesystem
    // exception.
    std::filesystem::create_directories(partsDir, error);
    if (error) throw Error("mkdir " + partsDir + ": " + error.message());
    try {
      pdf::splitInto(std::move(prepared.documents[i]), path, partsDir, span, deadline);
    } catch (...) {
      throw wrapCurrent("split of " + quote(name) + " failed: ");
    }
    std::vector<std::string> parts = partsIn(partsDir);
    // A document with no pages leaves the folder empty, and that is reported as a failure.
    if (parts.empty()) throw Error("split of " + quote(name) + " produced no files");
    std::string subfolder = publisher.makeSubfolder(folder, base + " - split");
    for (const std::string& part : parts)
      publisher.add(part, subfolder, base + " - page " + partLabel(part) + ".pdf");
    if (uploads.paths.size() == 1) resultDir = subfolder;
  }

  // The count covers every file added to the publisher, across all uploads and both modes.
  replyResult(
      reply, publisher, resultDir,
      withNotes(std::to_string(publisher.files().size()) + " file(s) created", prepared.notes));
}

}  // namespace folvane
