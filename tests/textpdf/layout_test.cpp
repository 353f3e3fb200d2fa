/*
 * Tests the layout helpers that split a paragraph of code points into wrapping tokens, test a
 * token for blankness and decode UTF-8 into code points. Each table row is checked on its own,
 * with its name in the failure message.
 */
#include "textpdf/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folvane {
namespace {

TEST(Tokens, Table) {
  using List = std::vector<std::u32string>;
  struct Case {
    const char* name;
    std::u32string paragraph;
    List expected;
  };
  // Runs of U+0020 are tokens of their own and runs of other characters form words. Each CJK
  // character, kana, hangul, CJK punctuation, full-width form and the ideographic space is a token
  // alone, so lines may break between any two of them. No-break and em spaces do not split a word.
  const Case cases[] = {
      {"words and spaces", U"ab  cd e", {U"ab", U"  ", U"cd", U" ", U"e"}},
      {"indentation", U"   word", {U"   ", U"word"}},
      {"each CJK character alone", U"中文字", {U"中", U"文", U"字"}},
      {"CJK beside Latin and spaces", U"a中 b", {U"a", U"中", U" ", U"b"}},
      {"kana and hangul", U"かカ한", {U"か", U"カ", U"한"}},
      {"CJK punctuation and full-width forms", U"文。Ａ", {U"文", U"。", U"Ａ"}},
      {"ideographic space is a CJK token", U"a\u3000b", {U"a", U"\u3000", U"b"}},
      {"no-break space is part of a word", U"a\u00A0b c", {U"a\u00A0b", U" ", U"c"}},
      {"tab-like spaces other than U+0020 stay in the word", U"a\u2003b", {U"a\u2003b"}},
      {"empty", U"", {}},
      {"Hebrew words", U"\u05D0\u05D1 \u05D2", {U"\u05D0\u05D1", U" ", U"\u05D2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.paragraph), c.expected) << c.name;
}

// Unlike tokens, isBlank accepts any White_Space character, so no-break and ideographic spaces
// count as blank while a zero-width space does not.
TEST(IsBlank, WhiteSpacePropertyOnly) {
  EXPECT_TRUE(isBlank(U"  "));
  EXPECT_TRUE(isBlank(U"\u00A0\u3000"));
  EXPECT_FALSE(isBlank(U" a"));
  EXPECT_FALSE(isBlank(U"\u200B")) << "zero-width space is not White_Space";
}

TEST(DecodeUtf8, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string expected;
  };
  // Each byte that cannot start or continue a valid sequence becomes its own U+FFFD. Two bytes of
  // a three-byte sequence give two replacements, an overlong pair gives two, an encoded surrogate
  // three, and a sequence past U+10FFFF four.
  const Case cases[] = {
      {"ASCII and multi-byte", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", U"a\u00E9\u4E2D\U0001F600"},
      {"stray continuation byte",
       "a\x80"
       "b",
       U"a\uFFFDb"},
      {"truncated sequence at the end", "a\xE4\xB8", U"a\uFFFD\uFFFD"},
      {"overlong encoding", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeUtf8(c.bytes), c.expected) << c.name;
}

}  // namespace
}  // namespace folvane
