// Turning the bytes of an uploaded text file into clean UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace folvane {

struct DecodedText {
  std::string text;          // UTF-8
  bool windows1252 = false;  // the bytes weren't UTF-8 and were read as Windows-1252
};

// UTF-8 (a leading byte-order mark dropped), UTF-16 when a byte-order mark
// says so (a stray surrogate becomes U+FFFD, a last odd byte is dropped),
// else Windows-1252 with its five unassigned bytes as U+FFFD. UTF-16
// without a mark is not recognised. The text is always valid UTF-8.
DecodedText decodeText(std::string bytes);

// Line ends become "\n", a tab four spaces, and every other character below
// U+0020 goes.
std::string cleanText(std::string_view text);

// True when the UTF-8 text holds a letter of the scripts whose letters join
// and reorder (Devanagari through Myanmar, and Khmer), which the built-in
// renderer can't shape.
bool needsShaping(const std::string& text);

}  // namespace folvane
