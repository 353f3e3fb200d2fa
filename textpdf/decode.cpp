/*
 * Turns uploaded bytes into UTF-8 and tidies it for layout. decodeText chooses by byte-order mark
 * first, keeps bytes that already form valid UTF-8, and reads anything else as Windows-1252; each
 * decoding path writes through encodeUtf8. cleanText and needsShaping read UTF-8 text such as that
 * result.
 */
#include "textpdf/decode.h"

#include <utility>

#include "core/paths.h"

namespace folvane {

namespace {

constexpr char32_t replacement = 0xFFFD;

bool validUtf8(const std::string& bytes) {
  char32_t code;
  for (size_t at = 0; at < bytes.size();) {
    // decodeUtf8 returns 0 for a malformed sequence, which fails the whole text.
    size_t length = decodeUtf8(bytes, at, code);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string decodeUtf16(const std::string& bytes, size_t from, bool littleEndian) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  // An odd last byte is left out of the unit count.
  size_t units = (bytes.size() - from) / 2;
  auto unit = [&](size_t i) -> char32_t {
    auto first = static_cast<unsigned char>(bytes[from + 2 * i]);
    auto second = static_cast<unsigned char>(bytes[from + 2 * i + 1]);
    return littleEndian ? (second << 8 | first) : (first << 8 | second);
  };
  for (size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      char32_t next = unit(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // A high and a low surrogate combine: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        encodeUtf8(0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00), out);
        ++i;
        continue;
      }
    }
    // An unpaired surrogate of either kind becomes U+FFFD.
    encodeUtf8(c >= 0xD800 && c <= 0xDFFF ? replacement : c, out);
  }
  return out;
}

// Windows-1252's characters for 0x80 to 0x9F; U+FFFD where it assigns none.
constexpr char16_t windows1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,  //
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

std::string decodeWindows1252(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char raw : bytes) {
    auto byte = static_cast<unsigned char>(raw);
    // Bytes outside 0x80 to 0x9F keep their own value as the code point.
    encodeUtf8(byte >= 0x80 && byte < 0xA0 ? windows1252High[byte - 0x80] : byte, out);
  }
  return out;
}

}  // namespace

DecodedText decodeText(std::string bytes) {
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
    return {decodeUtf16(bytes, 2, bytes[0] == '\xFF'), false};
  // UTF-8 text is kept as it came, less its mark, without a copy.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  if (validUtf8(bytes)) return {std::move(bytes), false};
  return {decodeWindows1252(bytes), true};
}

std::string cleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      // CR LF and a lone CR both become one LF.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\n';
    } else if (c == '\t') {
      out += "    ";
    } else if (c == '\n' || static_cast<unsigned char>(c) >= 0x20) {
      // In UTF-8 a byte below 0x20 is always a character of its own.
      out += c;
    }
  }
  return out;
}

bool needsShaping(const std::string& text) {
  char32_t c = 0;
  for (size_t at = 0; at < text.size();) {
    size_t length = decodeUtf8(text, at, c);
    if (length == 0) {
      // A malformed byte is skipped by one, so the scan resumes on the next byte.
      ++at;
      continue;
    }
    if ((c >= 0x0900 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF)) return true;
    at += length;
  }
  return false;
}

}  // namespace folvane
