// Page-based operations behind Split.
#pragma once

#include <memory>
#include <string>

#include "core/deadline.h"
#include "pdftools/pagelist.h"

class QPDF;

namespace folvane {

namespace pdf {

// Writes one PDF per run of `span` pages of `source` into `folder`, named
// after the file name of `input` without ".pdf", "_", the first page and,
// for runs of more than one page, "-" and the last page; `source` is closed
// when done. Throws QPDF's exceptions for an unreadable input,
// DeadlineError when `deadline` ends, folvane::Error when a part can't be
// written (parts written before it stay in `folder`).
void splitInto(std::unique_ptr<QPDF> source, const std::string& input, const std::string& folder,
               long long span, const Deadline& deadline);

// Writes the selected pages of `source` in ascending order; an empty file
// when the selection names no page of the document (which publishing
// refuses). `source` is closed when done. Throws as splitInto does.
void trimTo(std::unique_ptr<QPDF> source, const std::string& output, const PageSelection& selection,
            const Deadline& deadline);

}  // namespace pdf
}  // namespace folvane
