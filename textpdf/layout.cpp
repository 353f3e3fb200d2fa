#include "textpdf/layout.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>

namespace folvane {

bool isCJK(char32_t c) {
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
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
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += lead;
      ++i;
      continue;
    }
    int length = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, c = lead & 0x07, least = 0x10000;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = c << 6 | (next & 0x3F);
    }
    valid = valid && c >= least && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    if (!valid) {
      out += 0xFFFD;
      ++i;
      continue;
    }
    out += c;
    i += length;
  }
  return out;
}

}  // namespace folvane
