#include "textpdf/render.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/pdf_fixtures.h"
#include "textpdf/fonts.h"

namespace folvane {
namespace {

using testing_pdf::run;

constexpr double pointsPerMm = 72 / 25.4;

struct Rendered {
  std::string path;
  int missing = 0;
};

Rendered render(const std::string& text, double size = 11, const std::string& profile = "Sans") {
  static int counter = 0;
  static const std::string dir = testing_pdf::freshDir("render");
  Rendered out;
  out.path = dir + "/out" + std::to_string(++counter) + ".pdf";
  out.missing = renderTextPDF("Test", text, profile, out.path, size);
  return out;
}

int pageCount(const std::string& path) {
  std::smatch m;
  const std::string info = run("pdfinfo '" + path + "'");
  if (!std::regex_search(info, m, std::regex("Pages: +([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

std::string pdfText(const std::string& path, int page = 0) {
  std::string range = page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return run("pdftotext -q -enc UTF-8" + range + " '" + path + "' -");
}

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
  const std::regex item(
      "<page |<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" "
      "yMax=\"([0-9.]+)\">([^<]*)</word>");
  for (std::sregex_iterator at(html.begin(), html.end(), item), end; at != end; ++at) {
    const std::smatch& m = *at;
    if (m.str(0) == "<page ") {
      ++page;
      continue;
    }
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

TEST(RenderTextPDF, BlankTextsGiveBlankPages) {
  for (const std::string& text :
       {std::string(), std::string("   \n  \n"), std::string(100, '\n')}) {
    const auto out = render(text);
    EXPECT_EQ(out.missing, 0);
    EXPECT_EQ(pageCount(out.path), text.size() == 100 ? 3 : 1);
    EXPECT_EQ(pdfText(out.path).find_first_not_of("\n\f"), std::string::npos);
    // Nothing drawn, so no font is embedded.
    EXPECT_EQ(run("pdffonts '" + out.path + "' | tail -n +3"), "");
  }
}

TEST(RenderTextPDF, TitleAndCreator) {
  const std::string path = testing_pdf::freshDir("meta") + "/t.pdf";
  renderTextPDF("Notes — été 2026", "x", "Serif", path, 12);
  const std::string info = run("pdfinfo -enc UTF-8 '" + path + "'");
  EXPECT_NE(info.find("Title:          Notes — été 2026\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Creator:        Folvane 1.0.1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Page size:      595.276 x 841.89 pts (A4)"), std::string::npos) << info;
}

TEST(RenderTextPDF, OutputThatCannotBeWrittenIsAnError) {
  const std::string path = testing_pdf::freshDir("nowrite") + "/missing/out.pdf";
  try {
    renderTextPDF("t", "x", "Sans", path, 11);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
  }
  EXPECT_THROW(renderTextPDF("t", "x", "Sans", path + "2", 0), Error);
}

}  // namespace
}  // namespace folvane
