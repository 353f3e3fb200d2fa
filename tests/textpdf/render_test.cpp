/*
 * Renders text to PDF with renderTextPDF and inspects the files with command-line tools run
 * through the shell. pdfinfo gives page counts and metadata, pdftotext gives text and word boxes,
 * pdffonts lists embedded fonts, and qpdf checks structure. Word boxes are turned from points into
 * millimetres so they can be compared with the A4 layout, whose text runs between 20 mm and 190 mm
 * from the left edge. Several tests rely on fonts installed on the machine, and the concurrency
 * test on a font cache shared by all threads.
 */
#include "textpdf/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/pdf_fixtures.h"
#include "textpdf/fonts.h"

namespace folvane {
namespace {

using testing_pdf::run;

// 72 points per inch divided by 25.4 mm per inch, about 2.835. Dividing a coordinate in points by
// this gives millimetres.
constexpr double pointsPerMm = 72 / 25.4;

// missing holds renderTextPDF's return value, the number of characters that no candidate font
// covered.
struct Rendered {
  std::string path;
  int missing = 0;
};

// Each call writes a new numbered file in one directory made on first use, so every output stays
// on disk for inspection.
Rendered render(const std::string& text, double size = 11, const std::string& profile = "Sans") {
  static int counter = 0;
  static const std::string dir = testing_pdf::freshDir("render");
  Rendered out;
  out.path = dir + "/out" + std::to_string(++counter) + ".pdf";
  out.missing = renderTextPDF("Test", text, profile, out.path, size);
  return out;
}

// Returns -1 when pdfinfo prints no Pages line, which fails any comparison with a real count.
int pageCount(const std::string& path) {
  std::smatch m;
  const std::string info = run("pdfinfo '" + path + "'");
  if (!std::regex_search(info, m, std::regex("Pages: +([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

std::string pdfText(const std::string& path, int page = 0) {
  // With page 0 the whole document is extracted. A positive page limits pdftotext to that single
  // page through -f and -l.
  std::string range = page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return run("pdftotext -q -enc UTF-8" + range + " '" + path + "' -");
}

// One word found by pdftotext, with pages counted from 1.
struct Word {
  int page;
  double xMin, yMin, xMax, yMax;  // millimetres
  std::string text;
};

// The words of a document with their boxes, as poppler finds them.
std::vector<Word> words(const std::string& path) {
  const std::string html = run("pdftotext -q -enc UTF-8 -bbox '" + path + "' -");
  std::vector<Word> out;
  int page = 0;
  // The alternation matches either the start of a page element, which bumps the page counter, or a
  // word element with its four coordinates and text. The first page tag precedes its words, so
  // they get page 1.
  const std::regex item(
      "<page |<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" "
      "yMax=\"([0-9.]+)\">([^<]*)</word>");
  for (std::sregex_iterator at(html.begin(), html.end(), item), end; at != end; ++at) {
    const std::smatch& m = *at;
    if (m.str(0) == "<page ") {
      ++page;
      continue;
    }
    // Each coordinate is converted from points to millimetres as it is stored.
    out.push_back({page, std::stod(m[1]) / pointsPerMm, std::stod(m[2]) / pointsPerMm,
                   std::stod(m[3]) / pointsPerMm, std::stod(m[4]) / pointsPerMm, m[5]});
  }
  return out;
}

std::string lines(int count, const std::string& prefix = "line ") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i > 1 ? "\n" : "") + prefix + std::to_string(i);
  return text;
}

TEST(RenderTextPDF, LinesPerPageFollowTheSize) {
  struct Case {
    double size;
    int perPage;
  };
  for (const Case& c : {Case{6, 83}, Case{11, 45}, Case{36, 13}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(pageCount(render(lines(c.perPage - 1), c.size).path), 1);
    // A page filled exactly gets a new, empty page after it.
    EXPECT_EQ(pageCount(render(lines(c.perPage), c.size).path), 2);
    const auto full = render(lines(2 * c.perPage + 1), c.size);
    ASSERT_EQ(pageCount(full.path), 3);
    const std::string second = pdfText(full.path, 2);
    EXPECT_EQ(second.find("line " + std::to_string(c.perPage + 1) + "\n"), 0u) << second;
    EXPECT_NE(second.find("line " + std::to_string(2 * c.perPage) + "\n"), std::string::npos);
    EXPECT_EQ(second.find("line " + std::to_string(2 * c.perPage + 1)), std::string::npos);
  }
  // A final line break is an empty paragraph that advances too.
  EXPECT_EQ(pageCount(render(lines(44) + "\n").path), 2);
}

// Whitespace-only texts draw nothing. 100 newlines are 101 empty paragraphs, which at 45 per page
// make three pages, while the other texts fit on one.
TEST(RenderTextPDF, BlankTextsGiveBlankPages) {
  for (const std::string& text :
       {std::string(), std::string("   \n  \n"), std::string(100, '\n')}) {
    const auto out = render(text);
    EXPECT_EQ(out.missing, 0);
    EXPECT_EQ(pageCount(out.path), text.size() == 100 ? 3 : 1);
    // The extracted text may contain only line breaks and form feeds.
    EXPECT_EQ(pdfText(out.path).find_first_not_of("\n\f"), std::string::npos);
    // Nothing drawn, so no font is embedded.
    EXPECT_EQ(run("pdffonts '" + out.path + "' | tail -n +3"), "");
  }
}

// Checks that a title with non-ASCII characters comes back intact in UTF-8, along with the fixed
// Creator string and A4 page size.
TEST(RenderTextPDF, TitleAndCreator) {
  const std::string path = testing_pdf::freshDir("meta") + "/t.pdf";
  renderTextPDF("Notes — été 2026", "x", "Serif", path, 12);
  // pdfinfo pads its columns; compare with single spaces.
  const std::string info = run("pdfinfo -enc UTF-8 '" + path + "' | tr -s ' '");
  EXPECT_NE(info.find("Title: Notes — été 2026\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Creator: Folvane 1.0.1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Page size: 595.276 x 841.89 pts (A4)"), std::string::npos) << info;
}

TEST(RenderTextPDF, FilesPastThePackLimitKeepThePagesAsDrawn) {
  const std::string dir = testing_pdf::freshDir("pack");
  const std::string text = lines(200);
  struct Case {
    std::uintmax_t limit;
    bool packed;
  };
  for (const Case& c : {Case{defaultPackLimit, true}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    const std::string path = dir + "/out" + std::to_string(c.limit) + ".pdf";
    renderTextPDF("t", text, "Sans", path, 11, c.limit);
    EXPECT_EQ(pageCount(path), 5);
    EXPECT_EQ(pdfText(path, 5).find("line 181\n"), 0u);
    run("qpdf --check '" + path + "'");
    const bool packed =
        run("qpdf --show-xref '" + path + "'").find(": compressed;") != std::string::npos;
    EXPECT_EQ(packed, c.packed);
    EXPECT_FALSE(std::filesystem::exists(path + ".drawn"));
  }
}

TEST(RenderTextPDF, OutputThatCannotBeWrittenIsAnError) {
  const std::string path = testing_pdf::freshDir("nowrite") + "/missing/out.pdf";
  try {
    renderTextPDF("t", "x", "Sans", path, 11);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
  }
  // The second call also targets the missing directory, here with size 0, and must likewise throw
  // Error.
  EXPECT_THROW(renderTextPDF("t", "x", "Sans", path + "2", 0), Error);
}

// pdftotext marks right-to-left runs with embedding controls; the text
// between them is what matters here.
std::string withoutBidiMarks(std::string text) {
  for (const char* mark : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E"}) {
    // Each of these marks is three bytes in UTF-8, hence the erase of 3 bytes at every occurrence.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, 3);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
  return text;
}

// The base names of the fonts in a document; every one must be an embedded subset.
std::set<std::string> embeddedFonts(const std::string& path) {
  std::set<std::string> names;
  std::istringstream table(run("pdffonts '" + path + "' | tail -n +3"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // A subset font's base name starts with a six-letter tag and a plus sign, so the plus must sit
    // at index 6.
    EXPECT_EQ(name.find('+'), 6u) << "not a subset: " << line;
    // The row must end with the emb, sub and uni columns all yes, an object number and generation
    // 0.
    EXPECT_TRUE(std::regex_search(line, std::regex(" yes +yes +yes +[0-9]+ +0$")))
        << "not embedded: " << line;
    names.insert(name.substr(name.find('+') + 1));
  }
  return names;
}

TEST(RenderTextPDF, ScriptsComeBackAsTextInTheFontsTheyNeed) {
  struct Case {
    const char* name;
    std::string text;
    std::string extracted;
    std::set<std::string> fonts;
  };
  // The expected font sets record which candidate each script falls to. Latin comes from the Sans
  // profile's own system font, Hebrew and Arabic from a fallback that has them, and Chinese from
  // the Han collection. A mixed text embeds all three.
  const Case cases[] = {
      {"English",
       "The quick brown fox jumps over the lazy dog.",
       "The quick brown fox jumps over the lazy dog.",
       {"NotoSans-Regular"}},
      {"Hebrew", "שלום עולם זה מבחן", "שלום עולם זה מבחן", {"DejaVuSans"}},
      // Arabic comes back in its presentation forms, joined as drawn.
      {"Arabic",
       "مرحبا بالعالم سلام",
       "\uFEE3\uFEAE\uFEA3\uFE92\uFE8E \uFE91\uFE8E\uFEDF\uFECC\uFE8E\uFEDF\uFEE2 "
       "\uFEB3\uFEFC\uFEE1",
       {"DejaVuSans"}},
      {"Chinese", "中文测试，你好。", "中文测试，你好。", {"WenQuanYiZenHei"}},
      {"mixed lines",
       "Price 12 €\nשלום\n中文",
       "Price 12 €\nשלום\n中文",
       {"NotoSans-Regular", "DejaVuSans", "WenQuanYiZenHei"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = render(c.text);
    EXPECT_EQ(out.missing, 0);
    // Bidi marks and trailing breaks are stripped before comparing, so only the characters and
    // their order count.
    EXPECT_EQ(withoutBidiMarks(pdfText(out.path)), c.extracted);
    EXPECT_EQ(embeddedFonts(out.path), c.fonts);
  }
}

TEST(RenderTextPDF, UncoveredCharactersAreDrawnAsQuestionMarksAndCounted) {
  // The emoji, used twice, and the unassigned U+0378 are covered by no candidate font. Each of the
  // three is drawn as a question mark in place and counted in missing.
  const auto out = render("a\U0001F600b\n\u0378 \U0001F600");
  EXPECT_EQ(out.missing, 3);
  std::vector<std::string> drawn;
  for (const Word& w : words(out.path)) drawn.push_back(w.text);
  EXPECT_EQ(drawn, (std::vector<std::string>{"a?b", "?", "?"}));
}

// The words of each line of page 1, keyed by the line's top in millimetres.
std::map<long, std::vector<Word>> linesOf(const std::vector<Word>& all) {
  std::map<long, std::vector<Word>> out;
  for (const Word& w : all) {
    // Rounding yMax to whole millimetres groups words of one line under one key, and the map
    // orders the lines down the page.
    if (w.page == 1) out[std::lround(w.yMax)].push_back(w);
  }
  return out;
}

// The largest xMax of the line, or 0 for an empty line.
double rightEdge(const std::vector<Word>& line) {
  double edge = 0;
  for (const Word& w : line) edge = std::max(edge, w.xMax);
  return edge;
}

double leftEdge(const std::vector<Word>& line) {
  // 1e9 stands for no word, since any real x coordinate is smaller.
  double edge = 1e9;
  for (const Word& w : line) edge = std::min(edge, w.xMin);
  return edge;
}

// Twelve copies of a Hebrew phrase wrap into at least three lines. Every line of it, and the
// single Arabic line, must end at the 190 mm right margin and start no further left than the 20 mm
// margin.
TEST(RenderTextPDF, RightToLeftLinesEndAtTheRightMargin) {
  std::string paragraph;
  for (int i = 0; i < 12; ++i) paragraph += "שלום עולם זה מבחן ארוך מאוד ";
  paragraph += "סוף";
  for (const std::string& text : {paragraph, std::string("مرحبا بالعالم سلام")}) {
    const auto lines = linesOf(words(render(text).path));
    ASSERT_FALSE(lines.empty());
    for (const auto& [top, line] : lines) {
      // The writer rounds glyph positions to a thousandth of the size, so
      // a line of many font changes ends a fraction of a point short.
      EXPECT_NEAR(rightEdge(line), 190, 0.25) << "line at " << top;
      EXPECT_GE(leftEdge(line), 20 - 0.1);
    }
  }
  EXPECT_GE(linesOf(words(render(paragraph).path)).size(), 3u);
}

TEST(RenderTextPDF, WordWiderThanTheLineBreaksAtCharacters) {
  // The long word does not fit after "ab", so it starts its own line and is split at characters.
  // The first piece reaches to within one character of 190 mm, and the rest starts again at the
  // left margin. Joined, the pieces give back the word.
  const std::string word(146, 'x');  // about 300 mm at 11 points
  const auto lines = linesOf(words(render("ab " + word).path));
  ASSERT_EQ(lines.size(), 3u);
  auto at = lines.begin();
  EXPECT_EQ(at->second.front().text, "ab") << "the long word starts a line of its own";
  const Word first = (++at)->second.front();
  const Word rest = (++at)->second.front();
  EXPECT_NEAR(first.xMin, 20, 0.01);
  // The average width of one character of the first piece, used to show that another would cross
  // the margin.
  const double charWidth = (first.xMax - first.xMin) / first.text.size();
  EXPECT_LE(first.xMax, 190 + 0.01) << "filled up to 170 mm";
  EXPECT_GT(first.xMax + charWidth, 190);
  EXPECT_EQ(first.text + rest.text, word);
  EXPECT_NEAR(rest.xMin, 20, 0.01);
}

// 150 CJK characters with no spaces must wrap between any two of them. Every line but the last is
// full to within one character, about 3.9 mm at 11 points. Joining all words gives back the input.
TEST(RenderTextPDF, ChineseBreaksBetweenAnyTwoCharacters) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "中文測試。";  // the full stop may begin a line
  const auto lines = linesOf(words(render(text).path));
  ASSERT_GE(lines.size(), 3u);
  std::string joined;
  int index = 0;
  for (const auto& [top, line] : lines) {
    for (const Word& w : line) joined += w.text;
    // The last line may be short, so it leaves the loop before the fullness checks.
    if (++index == static_cast<int>(lines.size())) break;
    // Full: another character of about 3.9 mm would not fit.
    EXPECT_GT(rightEdge(line), 190 - 3.9);
    EXPECT_LE(rightEdge(line), 190 + 0.01);
  }
  EXPECT_EQ(joined, text);
}

// Three leading spaces push the first word more than 2 mm right of the margin. The second line
// starts at the margin, and its trailing spaces produce no extra line.
TEST(RenderTextPDF, LeadingSpacesIndentAndTrailingOnesVanish) {
  const auto lines = linesOf(words(render("   word\nword   ").path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_GT(lines.begin()->second.front().xMin, 20 + 2);
  EXPECT_NEAR(lines.rbegin()->second.front().xMin, 20, 0.01);
}

// Eight threads each render three 200-line documents at once in different profiles and scripts, so
// font lookup and loading overlap. An exception escaping a thread would end the process, so each
// is caught and its message kept. After all threads join, every file's first line and page count
// are checked.
TEST(RenderTextPDF, ConcurrentConversionsShareTheFontCache) {
  struct Job {
    std::string profile;
    std::string text;
  };
  const Job jobs[] = {
      {"Sans", "English text in the sans profile"},
      {"Serif", "Serif text, with é and ß"},
      {"Mono", "int main() { return 0; }"},
      {"Sans", "שלום עולם זה מבחן"},
      {"Serif", "مرحبا بالعالم"},
      {"Mono", "中文测试"},
      {"Sans", "日本語のテキスト と 한국어"},
      {"Serif", "Ελληνικά και кириллица"},
  };
  const std::string dir = testing_pdf::freshDir("concurrent");
  std::vector<std::thread> threads;
  std::vector<std::string> failures(std::size(jobs));
  for (std::size_t i = 0; i < std::size(jobs); ++i) {
    // i is captured by value so each thread keeps its own job. failures has one slot per job, so
    // no two threads write the same element.
    threads.emplace_back([&, i] {
      try {
        for (int round = 0; round < 3; ++round) {
          const std::string path = dir + "/" + std::to_string(i) + "-" + std::to_string(round);
          std::string text;
          for (int k = 0; k < 200; ++k) text += jobs[i].text + "\n";
          renderTextPDF("t", text, jobs[i].profile, path + ".pdf", 10);
        }
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < std::size(jobs); ++i) {
    SCOPED_TRACE(jobs[i].text);
    EXPECT_EQ(failures[i], "");
    for (int round = 0; round < 3; ++round) {
      const std::string path = dir + "/" + std::to_string(i) + "-" + std::to_string(round) + ".pdf";
      const std::string text = withoutBidiMarks(pdfText(path, 1));
      // The Arabic job's first line comes back in presentation forms, so its expected text differs
      // from the input.
      EXPECT_EQ(text.substr(0, text.find('\n')), jobs[i].text == "مرحبا بالعالم"
                                                     ? "\uFEE3\uFEAE\uFEA3\uFE92\uFE8E "
                                                       "\uFE91\uFE8E\uFEDF\uFECC\uFE8E\uFEDF\uFEE2"
                                                     : jobs[i].text);
      EXPECT_EQ(pageCount(path), 5);
    }
  }
}

}  // namespace
}  // namespace folvane
