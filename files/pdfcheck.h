// The check every published PDF passes.
#pragma once

#include <string>

namespace folvane::pdf {

// The number of pages of the PDF at `path`, read with QPDF's default settings
// (warnings kept quiet); throws when QPDF can't accept the file.
int pageCount(const std::string& path);

}  // namespace folvane::pdf
