/*
 * Checks three text helpers. decodeText turns raw file bytes into UTF-8 and reports whether it
 * read them as Windows-1252. cleanText evens out line ends and tabs and drops control characters.
 * needsShaping flags text from a block of scripts. Each test is a table of inputs and expected
 * results checked in one loop, with the row's label or input streamed into the failure message so
 * a failing row can be found.
 */
#include "textpdf/decode.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane {
namespace {

// One row of the decode table. what labels the row in failure output, bytes is the input, text is
// the expected UTF-8 result, and windows1252 says whether decodeText must report a Windows-1252
// reading.
struct DecodeCase {
  const char* what;
  std::string bytes;
  std::string text;
  bool windows1252;
};

TEST(DecodeText, ReadsEachEncodingAsItsMarkOrItsBytesSay) {
  using namespace std::string_literals;
  // The rows show the order of choices. A UTF-16 mark selects UTF-16 in that byte order. Otherwise
  // bytes that are valid UTF-8 pass through, with a leading UTF-8 mark dropped. Anything else,
  // including overlong, surrogate, out-of-range or cut-off sequences, is read byte by byte as
  // Windows-1252, and a UTF-8 mark in front is still dropped. In UTF-16, each unpaired surrogate
  // becomes one replacement character, a trailing odd byte is ignored and zero units are kept.
  const DecodeCase cases[] = {
      {"empty", ""s, ""s, false},
      {"plain UTF-8", "h\xC3\xA9llo \xF0\x9F\x98\x80"s, "h\xC3\xA9llo \xF0\x9F\x98\x80"s, false},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFh\xC3\xA9"s, "h\xC3\xA9"s, false},
      {"UTF-8 mark before bytes that aren't UTF-8", "\xEF\xBB\xBFH\xE9"s, "H\xC3\xA9"s, true},
      {"UTF-16 little-endian mark", "\xFF\xFE\x41\x00\x42\x00"s, "AB"s, false},
      {"UTF-16 big-endian mark", "\xFE\xFF\x00\x41\x00\x42"s, "AB"s, false},
      {"UTF-16 mark alone", "\xFF\xFE"s, ""s, false},
      {"UTF-16 pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"s, false},
      {"UTF-16 big-endian pair", "\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"s, false},
      {"high surrogate before a letter", "\xFF\xFE\x3D\xD8\x41\x00"s,
       "\xEF\xBF\xBD"
       "A"s,
       false},
      {"low surrogate alone", "\xFF\xFE\x00\xDE\x41\x00"s,
       "\xEF\xBF\xBD"
       "A"s,
       false},
      {"high surrogate last", "\xFF\xFE\x41\x00\x3D\xD8"s, "A\xEF\xBF\xBD"s, false},
      {"two high surrogates, then a pair", "\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE"s,
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"s, false},
      {"last odd byte ignored", "\xFF\xFE\x41\x00\x42"s, "A"s, false},
      {"UTF-16 zero units kept", "\xFF\xFE\x41\x00\x00\x00"s, "A\0"s, false},
      {"Latin-1 letter", "H\xE9"s, "H\xC3\xA9"s, true},
      {"overlong form", "\xC0\xAF"s, "\xC3\x80\xC2\xAF"s, true},
      {"encoded surrogate", "\xED\xA0\x80"s, "\xC3\xAD\xC2\xA0\xE2\x82\xAC"s, true},
      {"past U+10FFFF", "\xF4\x90\x80\x80"s, "\xC3\xB4\xEF\xBF\xBD\xE2\x82\xAC\xE2\x82\xAC"s, true},
      {"cut-off sequence", "ab\xE2\x82"s, "ab\xC3\xA2\xE2\x80\x9A"s, true},
      // 0x80 to 0x9F, the five unassigned bytes as U+FFFD.
      {"Windows-1252 high row",
       "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8D\x8E\x8F"
       "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9A\x9B\x9C\x9D\x9E\x9F"s,
       "\u20AC\uFFFD\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152\uFFFD"
       "\u017D\uFFFD\uFFFD\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u02DC\u2122\u0161\u203A"
       "\u0153\uFFFD\u017E\u0178"s,
       true},
      {"Windows-1252 from 0xA0 up", "\xA0\xE9\xFF\x7F"s, "\u00A0\u00E9\u00FF\x7F"s, true},
  };
  // EXPECT rather than ASSERT, so every row is checked even after one fails.
  for (const DecodeCase& c : cases) {
    DecodedText decoded = decodeText(c.bytes);
    EXPECT_EQ(decoded.text, c.text) << c.what;
    EXPECT_EQ(decoded.windows1252, c.windows1252) << c.what;
  }
}

TEST(DecodeText, UnmarkedLittleEndianAsciiIsUtf8WhoseZerosTheCleanUpDrops) {
  using namespace std::string_literals;
  // Without a mark, ASCII stored as UTF-16 little-endian is also valid UTF-8 with a zero after
  // each letter, so decodeText returns it unchanged and not as Windows-1252. Only cleanText, which
  // drops the zeros as control characters, makes it readable text.
  std::string bytes = "A\0B\0\r\0\n\0C\0"s;
  DecodedText decoded = decodeText(bytes);
  EXPECT_FALSE(decoded.windows1252);
  EXPECT_EQ(decoded.text, bytes);
  // The CR and LF are no longer side by side: two line breaks.
  EXPECT_EQ(cleanText(decoded.text), "AB\n\nC");
}

TEST(CleanText, UnifiesLineEndsExpandsTabsAndDropsControls) {
  using namespace std::string_literals;
  // CRLF, a lone CR and a lone LF each become one LF, so CR, CRLF, LF gives three line breaks. The
  // tab after one letter becomes four spaces here. C0 controls (0x01, ESC, 0x1F, NUL) are removed
  // while the printable "[0m" after the escape stays.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\rc\nd"s, "a\nb\nc\nd"s},
      {"\r\r\n\n"s, "\n\n\n"s},
      {"a\tb"s, "a    b"s},
      {"a\x01\x1B[0m\x1F\0b"s, "a[0mb"s},
      // U+007F, C1 controls and everything above stay.
      {"\x7F\xC2\x85\xC3\xA9"s, "\x7F\xC2\x85\xC3\xA9"s},
  };
  for (const auto& [text, clean] : cases) EXPECT_EQ(cleanText(text), clean) << text;
}

// The rows probe the range edges. U+0900 to U+109F and U+1780 to U+17FF are taken, while their
// neighbours U+08FF, U+10A0, U+177F and U+1800 are not. Hebrew and Arabic below the range and Han
// above it need no shaping.
TEST(NeedsShaping, TakesDevanagariToMyanmarAndKhmerOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"plain English", false},
      {"\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 \u4F60\u597D", false},
      {"Hindi \u0928\u092E\u0938\u094D\u0924\u0947", true},
      {"Thai \u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35", true},
      {"\u08FF", false},
      {"\u0900", true},
      {"\u109F", true},
      {"\u10A0", false},
      {"\u177F", false},
      {"\u1780", true},
      {"\u17FF", true},
      {"\u1800", false},
  };
  for (const auto& [text, shaping] : cases) EXPECT_EQ(needsShaping(text), shaping) << text;
}

}  // namespace
}  // namespace folvane
