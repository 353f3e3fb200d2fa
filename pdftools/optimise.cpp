#include "pdftools/optimise.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/error.h"
#include "pdftools/optimise_internal.h"
#include "pdftools/qpdf_io.h"

namespace folvane::pdf {

namespace {

// Runs a pass that only makes the file smaller: when it fails as a whole,
// the document stays as the pass left it, still valid (each pass changes
// objects one at a time, and each change is complete).
void optionalPass(const std::function<void()>& pass) {
  try {
    pass();
  } catch (const DeadlineError&) {
    throw;
  } catch (const std::exception&) {
  }
}

}  // namespace

namespace detail {

void optimise(const std::string& input, const std::string& output, const Deadline& deadline,
              size_t keptData) {
  // Compress competes on size, so QPDF deflates at zlib's strongest level.
  // QPDF keeps the level in one process-wide value that every Pl_Flate
  // reads; it is set once, and only ever to this value, so a write running
  // meanwhile sees either level and stays correct.
  static std::once_flag strongestFlate;
  std::call_once(strongestFlate, [] { Pl_Flate::setCompressionLevel(9); });
  deadline.check();
  std::unique_ptr<QPDF> document = openDocument(input);
  std::string spillFolder = std::filesystem::path(output).parent_path().string();
  if (spillFolder.empty()) spillFolder = ".";
  // Trimming resources first leaves fewer objects to compare, and merging
  // before compressing compresses each kept stream once.
  optionalPass([&] { removeUnusedResources(*document, deadline); });
  optionalPass([&] { mergeIdenticalObjects(*document, deadline); });
  optionalPass([&] { compressStreams(*document, deadline, keptData, spillFolder); });

  writeTo(*document, output, deadline, [](QPDFWriter& writer) {
    writer.setObjectStreamMode(qpdf_o_generate);
    // Streams the passes above couldn't handle get QPDF's own treatment. No
    // decode level is set: setting one makes QPDFWriter drop the encryption.
    writer.setCompressStreams(true);
  });
}

}  // namespace detail

void optimisePDF(const std::string& input, const std::string& output, const Deadline& deadline) {
  // Recompressed data kept in memory until the write: enough for most
  // documents to need no file; beyond it the data waits on disk beside the
  // output, so that memory never grows with the file.
  detail::optimise(input, output, deadline, 16 << 20);
}

}  // namespace folvane::pdf
