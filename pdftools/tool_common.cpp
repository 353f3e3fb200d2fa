/*
 * Small helpers the PDF tool handlers share for reading form text and numbers, reading page lists
 * and joining notes.
 */
#include "pdftools/tool_common.h"

#include <climits>

#include "core/error.h"

namespace folvane {

std::string trimSpace(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(space);
  // A string that is empty or all whitespace yields an empty string.
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

long long parseInteger(const std::string& text, long long fallback) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // An empty string, or a sign with no digits, gives the fallback.
  if (i == text.size()) return fallback;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return fallback;
    // Checked before multiplying so value*10+9 can't overflow. This is conservative: 19-digit
    // values of 9223372036854775800 and above also fall back.
    if (value > (LLONG_MAX - 9) / 10) return fallback;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

pdf::PageSelection readPageList(const std::string& pages) {
  try {
    return pdf::pageSelection(pages);
  } catch (const Error&) {
    // Only folvane::Error from the parser is replaced, and its own message is dropped in favour of
    // the quoted input.
    throw Error("couldn't read page list " + quote(pages));
  }
}

std::string withNotes(std::string note, const std::vector<std::string>& notes) {
  if (notes.empty()) return note;
  note += " \u00b7 ";
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) note += "; ";
    note += notes[i];
  }
  return note;
}

}  // namespace folvane
