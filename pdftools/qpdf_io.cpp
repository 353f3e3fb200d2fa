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

void ensureTrailerSize(QPDF& document) {
  QPDFObjectHandle trailer = document.getTrailer();
  if (!trailer.hasKey("/Size")) trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(0));
}

void writeDocument(QPDF& document, const std::string& path, const Deadline& deadline) {
  deadline.check();
  ensureTrailerSize(document);
  QPDFWriter writer(document, path.c_str());
  writer.registerProgressReporter(deadlineReporter(deadline));
  // Page operations pass stream data through untouched, which is lossless
  // by construction and keeps large scans fast. An encrypted document is
  // written with the writer's defaults, which keep its encryption as it was
  // (AES-256 included); the pass-through settings are for plain documents.
  if (!document.isEncrypted()) {
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
  }
  writer.write();
}

}  // namespace folvane::pdf
