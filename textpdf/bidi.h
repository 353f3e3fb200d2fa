// Right-to-left text for a writer that draws left to right: paragraph
// direction, a simplified visual order of our own (three classes, levels 0
// to 2), and Arabic letters in their presentation forms.
#pragma once

#include <string>

namespace folvane {

// A letter outside the right-to-left ranges.
bool isStrongL(char32_t c);

// A paragraph is right-to-left when its first letter inside the
// right-to-left ranges comes before any other letter.
bool paragraphRTL(const std::u32string& paragraph);

// The line's characters in the order they are drawn from left to right,
// with brackets mirrored inside right-to-left runs.
std::u32string visualOrder(const std::u32string& line, bool rtl);

// Arabic letters replaced by their positional presentation forms, lam
// followed by alef by the lam-alef ligature; the input itself when it holds
// no Arabic letter.
std::u32string shapeArabic(const std::u32string& text);

}  // namespace folvane
