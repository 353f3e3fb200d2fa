// Page rotation behind Rotate.
#pragma once

#include <optional>
#include <string>

#include "core/deadline.h"
#include "pdftools/pagelist.h"

class QPDF;

namespace folvane::pdf {

// A page's /Rotate after turning it by `degrees` (a multiple of 90, either
// sign): always 0, 90, 180 or 270.
int addRotation(long long current, long long degrees);

// Writes `document` (changed in place) to `output` with the selected pages
// (every page when there is no selection) turned by `degrees` clockwise; a
// page that inherits its rotation from the page tree gets its own. Selected
// numbers past the last page are ignored. Throws QPDF's exceptions for an
// unreadable document, DeadlineError when `deadline` ends, folvane::Error
// when writing fails.
void rotateInto(QPDF& document, const std::string& output, long long degrees,
                const std::optional<PageSelection>& selection, const Deadline& deadline);

}  // namespace folvane::pdf
