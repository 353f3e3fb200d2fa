/*
 * Prepares right-to-left text for a writer that draws left to right. paragraphRTL picks a
 * paragraph's direction. visualOrder classes each character, gives it a level from 0 to 2, settles
 * neutral runs from their neighbours and reverses runs from the highest level down. It then
 * mirrors the brackets left at odd levels. shapeArabic works on its own, replacing letters found
 * in a sorted table by the form that matches the neighbours they join.
 */
#include "textpdf/bidi.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace folvane {
namespace {

bool inRTLRange(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF);
}

bool isLetter(char32_t c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }
bool isMark(char32_t c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }
bool isDigit(char32_t c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

enum class BidiClass : std::uint8_t { r, n, l, neutral };

BidiClass classOf(char32_t c) {
  // Letters and marks inside the ranges are right-to-left, digits are numbers wherever they lie,
  // and other letters and marks are left-to-right; spaces and punctuation stay neutral.
  if (inRTLRange(c) && (isLetter(c) || isMark(c))) return BidiClass::r;
  if (isDigit(c)) return BidiClass::n;
  if (isLetter(c) || isMark(c)) return BidiClass::l;
  return BidiClass::neutral;
}

char32_t mirrored(char32_t c) {
  switch (c) {
    case U'(':
      return U')';
    case U')':
      return U'(';
    case U'[':
      return U']';
    case U']':
      return U'[';
    case U'{':
      return U'}';
    case U'}':
      return U'{';
    case U'<':
      return U'>';
    case U'>':
      return U'<';
    case 0xAB:
      return 0xBB;
    case 0xBB:
      return 0xAB;
    default:
      return c;
  }
}

struct ArabicForm {
  char32_t letter;
  char32_t iso;
  bool dual;
};

// Sorted by letter for the binary search below.
constexpr ArabicForm arabicForms[] = {
    {0x0621, 0xFE80, false}, {0x0622, 0xFE81, false}, {0x0623, 0xFE83, false},
    {0x0624, 0xFE85, false}, {0x0625, 0xFE87, false}, {0x0626, 0xFE89, true},
    {0x0627, 0xFE8D, false}, {0x0628, 0xFE8F, true},  {0x0629, 0xFE93, false},
    {0x062A, 0xFE95, true},  {0x062B, 0xFE99, true},  {0x062C, 0xFE9D, true},
    {0x062D, 0xFEA1, true},  {0x062E, 0xFEA5, true},  {0x062F, 0xFEA9, false},
    {0x0630, 0xFEAB, false}, {0x0631, 0xFEAD, false}, {0x0632, 0xFEAF, false},
    {0x0633, 0xFEB1, true},  {0x0634, 0xFEB5, true},  {0x0635, 0xFEB9, true},
    {0x0636, 0xFEBD, true},  {0x0637, 0xFEC1, true},  {0x0638, 0xFEC5, true},
    {0x0639, 0xFEC9, true},  {0x063A, 0xFECD, true},  {0x0641, 0xFED1, true},
    {0x0642, 0xFED5, true},  {0x0643, 0xFED9, true},  {0x0644, 0xFEDD, true},
    {0x0645, 0xFEE1, true},  {0x0646, 0xFEE5, true},  {0x0647, 0xFEE9, true},
    {0x0648, 0xFEED, false}, {0x0649, 0xFEEF, false}, {0x064A, 0xFEF1, true},
    {0x067E, 0xFB56, true},  {0x0686, 0xFB7A, true},  {0x0698, 0xFB8A, false},
    {0x06A9, 0xFB8E, true},  {0x06AF, 0xFB92, true},  {0x06CC, 0xFBFC, true},
};

// The binary search needs arabicForms sorted by letter; a character not in the table gives
// nullptr.
const ArabicForm* formOf(char32_t c) {
  auto at = std::lower_bound(std::begin(arabicForms), std::end(arabicForms), c,
                             [](const ArabicForm& form, char32_t x) { return form.letter < x; });
  if (at == std::end(arabicForms) || at->letter != c) return nullptr;
  return at;
}

constexpr char32_t hamza = 0x0621;
constexpr char32_t tatweel = 0x0640;
constexpr char32_t lam = 0x0644;

// Returns 0 for any character but the four handled, which is how shapeArabic tells a lam-alef pair
// from a plain lam.
char32_t lamAlef(char32_t alef) {
  switch (alef) {
    case 0x0622:
      return 0xFEF5;
    case 0x0623:
      return 0xFEF7;
    case 0x0625:
      return 0xFEF9;
    case 0x0627:
      return 0xFEFB;
    default:
      return 0;
  }
}

bool isHaraka(char32_t c) { return (c >= 0x064B && c <= 0x065F) || c == 0x0670; }

// A neighbour that a letter can join to.
bool joins(char32_t c) { return (formOf(c) != nullptr && c != hamza) || c == tatweel; }

}  // namespace

bool isStrongL(char32_t c) { return isLetter(c) && !inRTLRange(c); }

// Only letters count: marks, digits and punctuation are passed over, and text without any letter
// is left-to-right.
bool paragraphRTL(const std::u32string& paragraph) {
  for (char32_t c : paragraph) {
    if (inRTLRange(c) && isLetter(c)) return true;
    if (isStrongL(c)) return false;
  }
  return false;
}

std::u32string visualOrder(const std::u32string& line, bool rtl) {
  const std::size_t count = line.size();
  if (count == 0) return line;
  std::vector<BidiClass> classes(count);
  for (std::size_t i = 0; i < count; ++i) classes[i] = classOf(line[i]);

  // A comma, point, slash or colon between two digits joins the number, so "1,5" reorders as one
  // unit.
  for (std::size_t i = 1; i + 1 < count; ++i) {
    const char32_t c = line[i];
    if (classes[i] == BidiClass::neutral && classes[i - 1] == BidiClass::n &&
        classes[i + 1] == BidiClass::n && (c == U',' || c == U'.' || c == U'/' || c == U':')) {
      classes[i] = BidiClass::n;
    }
  }

  const int base = rtl ? 1 : 0;
  std::vector<int> levels(count, 0);
  BidiClass lastStrong = rtl ? BidiClass::r : BidiClass::l;
  for (std::size_t i = 0; i < count; ++i) {
    switch (classes[i]) {
      case BidiClass::l:
        levels[i] = 2 * base;
        lastStrong = BidiClass::l;
        break;
      case BidiClass::n:
        // A number takes level 2 in a right-to-left paragraph or after right-to-left text; after
        // left-to-right text in a left-to-right paragraph it stays at 0.
        if (rtl || lastStrong == BidiClass::r) levels[i] = 2;
        break;
      case BidiClass::r:
        levels[i] = 1;
        lastStrong = BidiClass::r;
        break;
      case BidiClass::neutral:
        break;
    }
  }

  // Digits side with left-to-right text when they settle a neutral run.
  const BidiClass edge = rtl ? BidiClass::r : BidiClass::l;
  auto side = [](BidiClass c) { return c == BidiClass::r ? BidiClass::r : BidiClass::l; };
  // A neutral run between two right-to-left neighbours takes level 1, between two left-to-right or
  // number neighbours the left-to-right level, and otherwise the paragraph level; a line end
  // counts as the paragraph direction. In a left-to-right "ab CD" with C and D right-to-left, the
  // space lies between l and r and takes 0.
  for (std::size_t start = 0; start < count;) {
    if (classes[start] != BidiClass::neutral) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < count && classes[end] == BidiClass::neutral) ++end;
    const BidiClass before = start == 0 ? edge : side(classes[start - 1]);
    const BidiClass after = end == count ? edge : side(classes[end]);
    int level = base;
    if (before == BidiClass::r && after == BidiClass::r) {
      level = 1;
    } else if (before == BidiClass::l && after == BidiClass::l) {
      level = rtl ? 2 : 0;
    }
    std::fill(levels.begin() + start, levels.begin() + end, level);
    start = end;
  }

  std::u32string out = line;
  const int highest = *std::max_element(levels.begin(), levels.end());
  // Levels are reversed along with the text so the mirroring below reads each character's own
  // level. With "ab CD" at levels 0,0,0,1,1, k=1 gives "ab DC". A right-to-left "R 12" at 1,1,2,2
  // becomes "R 21" at k=2 and "12 R" at k=1, so the digits still read left to right.
  for (int k = highest; k >= 1; --k) {
    for (std::size_t start = 0; start < count;) {
      if (levels[start] < k) {
        ++start;
        continue;
      }
      std::size_t end = start;
      while (end < count && levels[end] >= k) ++end;
      std::reverse(out.begin() + start, out.begin() + end);
      std::reverse(levels.begin() + start, levels.begin() + end);
      start = end;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (levels[i] % 2 == 1) out[i] = mirrored(out[i]);
  }
  return out;
}

std::u32string shapeArabic(const std::u32string& text) {
  if (std::none_of(text.begin(), text.end(), [](char32_t c) { return formOf(c) != nullptr; })) {
    return text;
  }
  const std::size_t count = text.size();
  // The nearest position before/after `i` that is not a haraka, or count.
  auto previous = [&](std::size_t i) {
    while (i > 0) {
      --i;
      if (!isHaraka(text[i])) return i;
    }
    return count;
  };
  auto next = [&](std::size_t i) {
    for (++i; i < count; ++i) {
      if (!isHaraka(text[i])) return i;
    }
    return count;
  };

  std::u32string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t c = text[i];
    const ArabicForm* form = formOf(c);
    // Hamza is in the table but never changes form.
    if (form == nullptr || c == hamza) {
      out += c;
      continue;
    }
    const std::size_t p = previous(i);
    bool linksBack = false;
    // Joining back needs the nearest non-haraka character before this one to be tatweel or a dual
    // letter.
    if (p != count && joins(text[p])) {
      const ArabicForm* before = formOf(text[p]);
      linksBack = text[p] == tatweel || (before != nullptr && before->dual);
    }
    const std::size_t n = next(i);
    // The ligature gets +1 when the lam joins back. Harakat between lam and alef are written after
    // it, and i moves onto the alef so the alef is not written again.
    if (c == lam && n != count && lamAlef(text[n]) != 0) {
      out += lamAlef(text[n]) + (linksBack ? 1 : 0);
      out.append(text, i + 1, n - i - 1);
      i = n;
      continue;
    }
    // Forms are offsets from the isolated one in iso: +1 when joined back only, +2 when joined
    // forward only, +3 when joined both ways. Only dual letters join forward.
    const bool linksForward = form->dual && n != count && joins(text[n]);
    if (linksBack && linksForward) {
      out += form->iso + 3;
    } else if (linksBack) {
      out += form->iso + 1;
    } else if (linksForward) {
      out += form->iso + 2;
    } else {
      out += form->iso;
    }
  }
  return out;
}

}  // namespace folvane
