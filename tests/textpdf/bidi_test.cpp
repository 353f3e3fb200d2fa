/*
 * Tests the right-to-left text helpers through tables. paragraphRTL picks a paragraph's direction,
 * visualOrder puts a logical line into display order, and shapeArabic swaps Arabic letters for
 * their joined presentation forms. Results are compared as lists of hex code points, so a failure
 * shows exactly which character differs.
 */
#include "textpdf/bidi.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane {
namespace {

// Code points as U+XXXX, for readable failures.
std::string hex(const std::u32string& text) {
  // For example, {0x05D0, 0x20} becomes "05D0 0020".
  std::string out;
  char buf[16];
  for (char32_t c : text) {
    // A space goes before every code point except the first, and each is padded to at least four
    // hex digits.
    std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// Hebrew letters.
constexpr char32_t alef = 0x05D0, bet = 0x05D1, gimel = 0x05D2, dalet = 0x05D3, he = 0x05D4;
constexpr char32_t vav = 0x05D5, lamed = 0x05DC, finalMem = 0x05DD, shin = 0x05E9;
// Arabic letters.
constexpr char32_t beh = 0x0628, dal = 0x062F, reh = 0x0631, seen = 0x0633, lam = 0x0644;
constexpr char32_t alefAr = 0x0627, meem = 0x0645, noon = 0x0646, hamza = 0x0621;
constexpr char32_t fatha = 0x064E, tatweel = 0x0640, yeh = 0x064A;

TEST(ParagraphRTL, FirstStrongLetterDecides) {
  struct Case {
    const char* name;
    std::u32string text;
    bool rtl;
  };
  // Digits, spaces and punctuation are skipped until a strong letter is found. A Hebrew point
  // alone is not a letter, so the following "a" decides. Greek counts as a left-to-right letter. A
  // line with no strong letter, empty included, is left to right.
  const Case cases[] = {
      {"digits and spaces, then Hebrew", U"12 34 " + std::u32string{alef, bet}, true},
      {"Latin, then Hebrew", U"a " + std::u32string{alef}, false},
      {"digits only", U"123 456", false},
      {"empty", U"", false},
      {"punctuation, then Arabic", U"(\"" + std::u32string{beh}, true},
      {"Arabic presentation form", std::u32string{0xFE8F}, true},
      {"Hebrew point alone is not a letter", std::u32string{0x05B4} + U"a", false},
      {"Greek", U"\u03B1" + std::u32string{alef}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(paragraphRTL(c.text), c.rtl) << c.name;
}

TEST(VisualOrder, Table) {
  struct Case {
    const char* name;
    std::u32string line;
    bool rtl;
    std::u32string expected;
  };
  // Right-to-left runs are reversed and their paired marks mirrored. In the guillemets row,
  // reversing « alef bet » gives » bet alef «, and mirroring turns that back into « bet alef ».
  // Numbers keep their digit order and carry their separators and slashes with them, while a lone
  // separator between a digit and a letter is moved like a neutral. In a left-to-right line, only
  // the Hebrew runs move.
  const Case cases[] = {
      {"Hebrew with a bracketed number",
       {shin, lamed, vav, finalMem, U' ', U'(', U'1', U')'},
       true,
       {U'(', U'1', U')', U' ', finalMem, vav, lamed, shin}},
      {"Hebrew word inside a Latin line", U"abc " + std::u32string{alef, bet, gimel} + U" 123",
       false, U"abc " + std::u32string{gimel, bet, alef} + U" 123"},
      {"number with separators in a Hebrew line",
       std::u32string{alef, bet, gimel} + U" 1,234.5 " + std::u32string{dalet, he}, true,
       std::u32string{he, dalet} + U" 1,234.5 " + std::u32string{gimel, bet, alef}},
      {"Latin line unchanged, brackets too", U"f(x) = [a] {b} <c> \u00ABd\u00BB", false,
       U"f(x) = [a] {b} <c> \u00ABd\u00BB"},
      {"empty line", U"", true, U""},
      {"Latin word inside a Hebrew line", std::u32string{alef, U' '} + U"abc" + U" " + bet, true,
       std::u32string{bet, U' '} + U"abc" + U" " + alef},
      {"guillemets mirrored in a Hebrew line", std::u32string{0xAB, alef, bet, 0xBB}, true,
       std::u32string{0xAB, bet, alef, 0xBB}},
      {"separator between a digit and a letter stays neutral",
       std::u32string{alef} + U" 1." + std::u32string{bet}, true,
       std::u32string{bet} + U".1 " + std::u32string{alef}},
      {"date with slashes joins the number", std::u32string{alef} + U" 1/2/3", true,
       U"1/2/3 " + std::u32string{alef}},
      {"digits after Latin in a Latin line stay put", U"a 12 b", false, U"a 12 b"},
      {"Hebrew then digits at the end of a Latin line", U"a " + std::u32string{alef} + U" 12",
       false, U"a " + std::u32string{alef} + U" 12"},
      {"two Hebrew words in a Latin line", std::u32string{alef, U' ', bet} + U" x", false,
       std::u32string{bet, U' ', alef} + U" x"},
      {"Arabic presentation forms reverse", std::u32string{0xFE91, 0xFE90}, true,
       std::u32string{0xFE90, 0xFE91}},
  };
  for (const Case& c : cases) {
    // Both sides go through hex, so the failure text lists the differing code points.
    EXPECT_EQ(hex(visualOrder(c.line, c.rtl)), hex(c.expected)) << c.name;
  }
}

TEST(ShapeArabic, Table) {
  struct Case {
    const char* name;
    std::u32string text;
    std::u32string expected;
  };
  // The form depends on the neighbours: beh three times gives three different code points. Lam
  // followed by alef becomes one code point, so four letters can yield three. Tatweel joins on
  // both sides and is kept. Hamza, a space and U+200D all stop joining, so each beh next to them
  // comes out as the same code point as a lone beh. A haraka is passed over for joining but kept
  // in the output. A letter outside the table is copied unchanged and joins with nothing.
  const Case cases[] = {
      {"seen lam alef meem", {seen, lam, alefAr, meem}, {0xFEB3, 0xFEFC, 0xFEE1}},
      {"lam alef alone", {lam, alefAr}, {0xFEFB}},
      {"beh three times", {beh, beh, beh}, {0xFE91, 0xFE92, 0xFE90}},
      {"meem tatweel noon", {meem, tatweel, noon}, {0xFEE3, tatweel, 0xFEE6}},
      {"dal alef reh", {dal, alefAr, reh}, {0xFEA9, 0xFE8D, 0xFEAD}},
      {"hamza between two beh", {beh, hamza, beh}, {0xFE8F, hamza, 0xFE8F}},
      {"haraka skipped and kept", {beh, fatha, beh}, {0xFE91, fatha, 0xFE90}},
      {"no Arabic letter", U"abc \u05D0", U"abc \u05D0"},
      {"single letter", {beh}, {0xFE8F}},
      {"space breaks joining", {beh, U' ', beh}, {0xFE8F, U' ', 0xFE8F}},
      {"zero-width joiner breaks joining", {beh, 0x200D, beh}, {0xFE8F, 0x200D, 0xFE8F}},
      {"lam, haraka, alef: ligature then the haraka", {lam, fatha, alefAr}, {0xFEFB, fatha}},
      {"lam alef with madda after beh", {beh, lam, 0x0622}, {0xFE91, 0xFEF6}},
      {"lam before a non-alef", {lam, meem}, {0xFEDF, 0xFEE2}},
      {"letter after lam-alef starts afresh", {lam, alefAr, beh}, {0xFEFB, 0xFE8F}},
      {"Persian peh and farsi yeh", {0x067E, 0x06CC}, {0xFB58, 0xFBFD}},
      {"yeh after tatweel", {tatweel, yeh}, {tatweel, 0xFEF2}},
      {"letters outside the table left alone", {0x0679, beh}, {0x0679, 0xFE8F}},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(shapeArabic(c.text)), hex(c.expected)) << c.name;
}

}  // namespace
}  // namespace folvane
