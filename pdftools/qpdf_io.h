// Opening and writing documents with QPDF the way every tool does.
#pragma once

#include <functional>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>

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

// QPDFWriter writes /Size only when the trailer has one (a damaged file may
// lack it), and a cross-reference stream without it can't be read: this adds
// a placeholder, which the writer fills in.
void ensureTrailerSize(QPDF& document);

// Writes `document` to `path` with the writer set up by `configure`; the
// deadline is checked while writing. A failure to write (a full disk, a
// file size limit) throws folvane::Error "write PATH: reason" with the
// system's own reason.
void writeTo(QPDF& document, const std::string& path, const Deadline& deadline,
             const std::function<void(QPDFWriter&)>& configure);

// Writes `document` to `path`; the deadline is checked while writing, and a
// DeadlineError thrown from it leaves a partial file behind for the caller's
// working folder to clear.
// Stream data is copied exactly as it is (nothing decoded or recompressed),
// except in an encrypted document, where QPDF's defaults keep the encryption.
void writeDocument(QPDF& document, const std::string& path, const Deadline& deadline);

}  // namespace folvane::pdf
