// Opening and writing documents with QPDF the way every tool does.
#pragma once

#include <memory>
#include <string>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/deadline.h"
#include "files/pdfcheck.h"

namespace folvane::pdf {

// Reads a document with QPDF's recovery on and its warnings kept quiet
// (recoverable damage is not a failure). Throws QPDFExc on failure.
std::unique_ptr<QPDF> openDocument(const std::string& path);

// A progress reporter for QPDFWriter that checks `deadline`, so that a
// write stops (with DeadlineError) once the deadline has ended. The
// deadline must outlive the writer.
std::shared_ptr<QPDFWriter::ProgressReporter> deadlineReporter(const Deadline& deadline);

// How a document is written.
enum class WriteMode {
  preserve,  // stream data copied exactly as it is, object streams kept as they were
  compact,   // object and cross-reference streams, uncompressed streams deflated
};

// Writes `document` to `path`; the deadline is checked while writing, and a
// DeadlineError thrown from it leaves a partial file behind for the caller's
// working folder to clear.
void writeDocument(QPDF& document, const std::string& path, const Deadline& deadline,
                   WriteMode mode = WriteMode::preserve);

}  // namespace folvane::pdf
