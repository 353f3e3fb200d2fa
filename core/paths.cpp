/*
 * Lexical path cleaning and joining, extension and last-element extraction for names that may use
 * either separator, UTF-8 decoding and encoding, Unicode lower-casing, and percent-decoding.
 * joinPath passes everything through cleanPath. lowerCase decodes each UTF-8 sequence with
 * decodeUtf8, maps non-ASCII codes through a shared C.UTF-8 locale, and writes them back with
 * encodeUtf8. equalsIgnoringCase compares two lower-cased copies.
 */
#include "core/paths.h"

#include <locale.h>
#include <wctype.h>

#include <vector>

namespace folvane {

// Splits on "/" and rebuilds the path. A ".." removes the element before it; with nothing to
// remove, it is kept only in a relative path. Example: "a/../../b" gives "../b", and "/../b" gives
// "/b".
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t at = 0;
  // The bound is inclusive so the last element is read; at then becomes size()+1 and the loop
  // ends.
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(at, next - at);
    at = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(folder);
  return cleanPath(folder + "/" + name);
}

std::string extensionOf(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  // A separator after the dot means the dot sits in a folder name, so "v1.2/readme" has no
  // extension.
  if (name.find_first_of("/\\", dot) != std::string::npos) return {};
  return name.substr(dot);
}

std::string lastElement(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

namespace {
locale_t utf8Locale() {
  // Made once and kept for the program's life; when it is null, lowerCase leaves non-ASCII codes
  // unchanged.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

size_t decodeUtf8(std::string_view text, size_t i, char32_t& out) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // The lead byte's high bits give the length; a continuation byte, or 0xf8 and above, gives 0.
  size_t length = lead < 0x80         ? 1
                  : (lead >> 5) == 6  ? 2
                  : (lead >> 4) == 14 ? 3
                  : (lead >> 3) == 30 ? 4
                                      : 0;
  if (length == 0 || i + length > text.size()) return 0;
  char32_t code = length == 1   ? lead
                  : length == 2 ? lead & 0x1f
                  : length == 3 ? lead & 0x0f
                                : lead & 0x07;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3f);
  }
  // Rejects overlong forms, surrogates and codes past 0x10ffff: c0 80 decodes to 0, which is below
  // 0x80, the smallest code a two-byte sequence may carry.
  static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  out = code;
  return length;
}

void encodeUtf8(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

std::string lowerCase(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t code = 0;
    size_t length = decodeUtf8(text, i, code);
    // An invalid byte is copied as it is and the scan moves on one byte, so later valid sequences
    // are still lowered.
    if (length == 0) {
      out += text[i++];
      continue;
    }
    if (code < 0x80) {
      out += static_cast<char>(code >= 'A' && code <= 'Z' ? code + 32 : code);
    } else {
      locale_t locale = utf8Locale();
      char32_t lower =
          locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale)) : code;
      encodeUtf8(lower, out);
    }
    i += length;
  }
  return out;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return lowerCase(a) == lowerCase(b);
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percentDecoded(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text, so a trailing "%4" stays literal; "a%2Fb" gives
    // "a/b".
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (plus == PlusSign::blank && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace folvane
