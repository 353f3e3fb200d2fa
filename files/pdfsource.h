// Reading PDFs for QPDF from a file through one large buffer.
#pragma once

#include <memory>
#include <string>

class InputSource;
class QPDF;

namespace folvane::pdf {

// An input source over the file at `path` that reads it with pread through
// a buffer of up to 256 KiB, so that QPDF's many small seeks and reads cost
// no system call while they stay near each other (its own file source asks
// the system for the position on every object). `name` is what QPDF's
// messages call the file (the path when empty). Throws folvane::Error when
// the file can't be opened.
std::shared_ptr<InputSource> fileSource(const std::string& path, const std::string& name = {});

// Reads the document at `path` through fileSource with QPDF's recovery on
// and its warnings kept quiet. Throws QPDFExc (or folvane::Error) on failure.
std::unique_ptr<QPDF> readDocument(const std::string& path, const std::string& name = {});

}  // namespace folvane::pdf
