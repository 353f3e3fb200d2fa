/*
 * Splits paragraphs into the wrap tokens the renderer lays out, and decodes UTF-8 into code
 * points. forEachToken does the splitting, and isCJK gives each CJK character a token of its own;
 * tokens only collects its output.
 */
#include "textpdf/layout.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>

#include "core/paths.h"

namespace folvane {

bool isCJK(char32_t c) {
  // These two blocks count by range, whatever script ICU reports for them.
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  // A failed script look-up counts as not CJK.
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         script == USCRIPT_HANGUL;
}

bool isBlank(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); });
}

void forEachToken(std::u32string_view paragraph,
                  const std::function<void(std::u32string_view)>& each) {
  std::size_t start = 0;  // the pending run is [start, i)
  for (std::size_t i = 0; i < paragraph.size(); ++i) {
    const char32_t c = paragraph[i];
    if (isCJK(c)) {
      if (i > start) each(paragraph.substr(start, i - start));
      each(paragraph.substr(i, 1));
      start = i + 1;
      continue;
    }
    // A run ends where it switches between U+0020 and anything else: "ab  cd" gives "ab", "  ",
    // "cd". A tab stays inside its word.
    if (i > start && (c == U' ') != (paragraph[i - 1] == U' ')) {
      each(paragraph.substr(start, i - start));
      start = i;
    }
  }
  if (paragraph.size() > start) each(paragraph.substr(start));
}

std::vector<std::u32string> tokens(std::u32string_view paragraph) {
  std::vector<std::u32string> out;
  forEachToken(paragraph, [&](std::u32string_view token) { out.emplace_back(token); });
  return out;
}

std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t length = folvane::decodeUtf8(text, i, c);
    // An invalid byte becomes one U+FFFD, and the scan moves on by a single byte.
    out += length == 0 ? U'\uFFFD' : c;
    i += length == 0 ? 1 : length;
  }
  return out;
}

}  // namespace folvane
