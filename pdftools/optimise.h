// Lossless size reduction of a PDF.
#pragma once

#include <string>

#include "core/deadline.h"

namespace folvane::pdf {

// Writes to `output` a copy of the PDF at `input` that renders the same and
// keeps its text, links, outline and form fields, made smaller without any
// loss: identical streams and objects kept once, unused objects and page
// resources that no content uses dropped, uncompressed streams deflated,
// objects packed into object streams with a cross-reference stream. Nothing
// is re-encoded lossily or downsampled. Throws on failure (QPDF's errors, or
// DeadlineError).
void optimisePDF(const std::string& input, const std::string& output, const Deadline& deadline);

}  // namespace folvane::pdf
