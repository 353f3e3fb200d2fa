// Page lists as people type them: "1-3,5", "2-l", "odd", "!4", "l-1".
#pragma once

#include <string>
#include <vector>

namespace folvane::pdf {

// A parsed page list. Its tokens apply from left to right to an empty set:
// a plain token adds the pages it names, an excluding one ("!" or "n" in
// front) removes them.
class PageSelection {
 public:
  bool empty() const { return tokens_.empty(); }

  // The selected pages of a document with `pageCount` pages, 1-based and
  // ascending. Pages beyond the count are ignored, ranges cut at the last
  // page, and a range that ends before it starts names nothing.
  std::vector<int> pages(int pageCount) const;

  struct Token;
  std::vector<Token> tokens_;
};

struct PageSelection::Token {
  enum class Kind { range, even, odd } kind = Kind::range;
  bool exclude = false;
  // An end point is a page number, or the last page minus `offset`; an
  // open end is the first or the last page.
  struct End {
    bool fromLast = false;
    long long value = 0;  // the page number, or the offset from the last
  };
  End first, last;
};

// Parses a page list after removing all white space; an empty text gives an
// empty selection. Throws folvane::Error on a syntax error.
PageSelection pageSelection(const std::string& text);

}  // namespace folvane::pdf
