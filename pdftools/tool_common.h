// What the PDF tool handlers share: reading their form values and building
// their notes.
#pragma once

#include <string>
#include <vector>

#include "pdftools/pagelist.h"

namespace folvane {

std::string trimSpace(const std::string& text);

// A decimal integer with an optional sign; `fallback` for anything else,
// overflow included.
long long parseInteger(const std::string& text, long long fallback);

// The page list a user typed (already trimmed); throws folvane::Error
// "couldn't read page list %q" on a syntax error.
pdf::PageSelection readPageList(const std::string& pages);

// A tool's note with the preparation notes after " · ", joined with "; ".
std::string withNotes(std::string note, const std::vector<std::string>& notes);

}  // namespace folvane
