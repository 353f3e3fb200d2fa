#include "pdftools/qpdf_io.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFSystemError.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/error.h"
#include "core/platform/unique_fd.h"
#include "files/pdfsource.h"

namespace folvane::pdf {

std::unique_ptr<QPDF> openDocument(const std::string& path) { return readDocument(path); }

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

void writeTo(QPDF& document, const std::string& path, const Deadline& deadline,
             const std::function<void(QPDFWriter&)>& configure) {
  deadline.check();
  ensureTrailerSize(document);
  platform::UniqueFd file = platform::UniqueFd::open(path, O_CREAT | O_TRUNC | O_WRONLY);
  FILE* stream = ::fdopen(file.get(), "wb");
  if (stream == nullptr) throw systemError("open", path, errno);
  file.release();
  std::unique_ptr<FILE, int (*)(FILE*)> owner(stream, &::fclose);
  QPDFWriter writer(document);
  writer.setOutputFile(path.c_str(), stream, false);
  writer.registerProgressReporter(deadlineReporter(deadline));
  configure(writer);
  try {
    writer.write();
  } catch (const QPDFSystemError& failure) {
    throw systemError("write", path, failure.getErrno());
  }
  // The last buffered bytes meet a full disk or a size limit only here.
  if (std::fflush(stream) != 0 || std::ferror(stream) != 0) throw systemError("write", path, errno);
  if (::fclose(owner.release()) != 0) throw systemError("close", path, errno);
}

void writeDocument(QPDF& document, const std::string& path, const Deadline& deadline) {
  writeTo(document, path, deadline, [&document](QPDFWriter& writer) {
    // Page operations pass stream data through untouched, which is lossless
    // by construction and keeps large scans fast. An encrypted document is
    // written with the writer's defaults, which keep its encryption as it
    // was (AES-256 included); the pass-through settings are for plain
    // documents.
    if (!document.isEncrypted()) {
      writer.setCompressStreams(false);
      writer.setDecodeLevel(qpdf_dl_none);
    }
  });
}

}  // namespace folvane::pdf
