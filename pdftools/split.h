// Page-based operations behind Split, shared helpers of the tool handlers.
#pragma once

#include <string>

#include "core/deadline.h"
#include "pdftools/pagelist.h"

namespace folvane {

std::string trimSpace(const std::string& text);

// A decimal integer with an optional sign; `fallback` for anything else,
// overflow included.
long long parseInteger(const std::string& text, long long fallback);

namespace pdf {

// Writes one PDF per run of `span` pages into `folder`, named after the
// input without ".pdf", "_", the first page and, for runs of more than one
// page, "-" and the last page.
void splitInto(const std::string& input, const std::string& folder, long long span,
               const Deadline& deadline);

// Writes the selected pages in ascending order; an empty file when the
// selection names no page of the document.
void trimTo(const std::string& input, const std::string& output, const PageSelection& selection,
            const Deadline& deadline);

}  // namespace pdf
}  // namespace folvane
