/*
 * Checks how pageSelection parses a page-selection text and how pages(count) turns it into page
 * numbers for a document of count pages. It uses a table of texts with their expected pages, a
 * check that blank input selects nothing, and a list of texts that must throw Error.
 */
#include "pdftools/pagelist.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace folvane::pdf {
namespace {

// Parses and expands in one step, so each table row needs only the text and the page count.
std::vector<int> select(const std::string& text, int count) {
  return pageSelection(text).pages(count);
}

TEST(PageSelection, NamesPagesOfTheDocument) {
  using V = std::vector<int>;
  // Worked rows: with 5 pages, "l-1" gives {4}, because l is the last page and 5 - 1 = 4. A page
  // past the end, as in "50" of 10, is dropped. A huge end such as 99999999999999 is held to the
  // page count instead of failing.
  const struct {
    const char* text;
    int count;
    V pages;
  } cases[] = {
      {"1-3, 5", 10, {1, 2, 3, 5}},
      {"3-1", 5, {}},
      {"7-", 9, {7, 8, 9}},
      {"-3", 9, {1, 2, 3}},
      {"2-l", 4, {2, 3, 4}},
      {"2-l-1", 5, {2, 3, 4}},
      {"-l", 3, {1, 2, 3}},
      {"-l-2", 5, {1, 2, 3}},
      {"l", 5, {5}},
      {"l-1", 5, {4}},
      {"l-2-", 5, {3, 4, 5}},
      {"even", 5, {2, 4}},
      {"odd", 5, {1, 3, 5}},
      {"1-5,!3", 5, {1, 2, 4, 5}},
      {"n2,odd", 4, {1, 3}},
      {"!1-3,2", 5, {2}},
      {"!1", 5, {}},
      {"50", 10, {}},
      {"2, 4-6", 5, {2, 4, 5}},
      {"l-9", 5, {}},
      {"1-99999999999999", 3, {1, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(select(c.text, c.count), c.pages) << c.text;
}

TEST(PageSelection, EmptyAndWhiteSpaceSelectNothingWithoutError) {
  EXPECT_TRUE(pageSelection("").empty());
  EXPECT_TRUE(pageSelection("  \t ").empty());
  // Blanks around numbers and dashes don't change what is selected.
  EXPECT_EQ(select(" 1 - 3 ,\t5 ", 6), (std::vector<int>{1, 2, 3, 5}));
}

TEST(PageSelection, RejectsBadSyntax) {
  for (const char* text :
       {"1..2", "a", "1,,2", ",1", "1,", "!even", "nodd", "1-2-3-4", "--1", "1-x", "n", "e"})
    EXPECT_THROW(pageSelection(text), Error) << text;
  // A trailing dash after "l" is no syntax error: it opens a range at the last page, so 4 pages
  // give just {4}.
  EXPECT_EQ(select("l-", 4), std::vector<int>{4});
}

}  // namespace
}  // namespace folvane::pdf
