#include "pdftools/qpdf_io.h"

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace folvane::pdf {

std::unique_ptr<QPDF> openDocument(const std::string& path) {
  auto document = std::make_unique<QPDF>();
  document->setSuppressWarnings(true);
  document->processFile(path.c_str());
  return document;
}

namespace {
class DeadlineReporter : public QPDFWriter::ProgressReporter {
 public:
  explicit DeadlineReporter(const Deadline& deadline) : deadline_(deadline) {}
  void reportProgress(int) override { deadline_.check(); }

 private:
  const Deadline& deadline_;
};
}  // namespace

std::shared_ptr<QPDFWriter::ProgressReporter> deadlineReporter(const Deadline& deadline) {
  return std::make_shared<DeadlineReporter>(deadline);
}

void writeDocument(QPDF& document, const std::string& path, const Deadline& deadline,
                   WriteMode mode) {
  deadline.check();
  QPDFWriter writer(document, path.c_str());
  writer.registerProgressReporter(deadlineReporter(deadline));
  if (mode == WriteMode::compact) {
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setCompressStreams(true);
    writer.setDecodeLevel(qpdf_dl_generalized);
  } else {
    // Page operations pass stream data through untouched: nothing is
    // decoded or recompressed, which is lossless by construction and keeps
    // large scans fast.
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
  }
  writer.write();
}

}  // namespace folvane::pdf
