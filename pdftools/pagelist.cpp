/*
 * Turns a typed page list into a PageSelection and resolves it against a page count. pageSelection
 * strips white space, splits at commas and hands each piece to TokenParser, which reads it with a
 * cursor and throws on anything left over. PageSelection::pages then replays the tokens in order
 * over a per-page mark table, so a later token overrides an earlier one: with 10 pages, "1-5,!3"
 * gives 1, 2, 4 and 5.
 */
#include "pdftools/pagelist.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "core/error.h"

namespace folvane::pdf {

namespace {

class TokenParser {
 public:
  explicit TokenParser(const std::string& text) : text_(text) {}

  PageSelection::Token parse() {
    PageSelection::Token token;
    if (text_ == "even" || text_ == "odd") {
      token.kind =
          text_ == "even" ? PageSelection::Token::Kind::even : PageSelection::Token::Kind::odd;
      return token;
    }
    if (at('!') || at('n')) {
      token.exclude = true;
      ++pos_;
    }
    if (at('-')) {
      // -N, -l, -l-M: from the first page.
      ++pos_;
      token.first = {false, 1};
      token.last = end();
    } else {
      token.first = end();
      if (at('-')) {
        ++pos_;
        // N- and l-M- run to the last page.
        token.last = pos_ == text_.size() ? PageSelection::Token::End{true, 0} : end();
      } else {
        token.last = token.first;
      }
    }
    // Leftover text fails here, so "3x" and "1-2-3" are rejected.
    if (pos_ != text_.size()) fail();
    return token;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool atDigit() const {
    return pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]));
  }

  long long number() {
    if (!atDigit()) fail();
    long long value = 0;
    while (atDigit()) {
      // Digits past INT_MAX saturate instead of overflowing: "99999999999" reads as INT_MAX, which
      // pages() then cuts to the page count.
      value = std::min<long long>(value * 10 + (text_[pos_] - '0'), INT_MAX);
      ++pos_;
    }
    return value;
  }

  // N, l, or l-M.
  PageSelection::Token::End end() {
    if (at('l')) {
      ++pos_;
      // After "l", a "-" counts as an offset only when a digit follows; otherwise it is left for
      // parse to read as the range dash. So "l-3" is the single page three before the last, while
      // "l-" runs from the last page to the last page.
      if (at('-') && pos_ + 1 < text_.size() &&
          std::isdigit(static_cast<unsigned char>(text_[pos_ + 1]))) {
        ++pos_;
        return {true, number()};
      }
      return {true, 0};
    }
    return {false, number()};
  }

  [[noreturn]] void fail() const { throw Error("invalid page range " + quote(text_)); }

  const std::string& text_;
  size_t pos_ = 0;
};

// An offset may reach zero or below: "l-12" with 10 pages resolves to -2 at both ends, which
// pages() turns into an empty range.
long long resolve(const PageSelection::Token::End& end, int pageCount) {
  return end.fromLast ? pageCount - end.value : end.value;
}

}  // namespace

PageSelection pageSelection(const std::string& text) {
  std::string compact;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  PageSelection selection;
  // Text of white space only also lands here, and callers can test that with empty().
  if (compact.empty()) return selection;
  size_t start = 0;
  for (;;) {
    size_t comma = compact.find(',', start);
    std::string token =
        compact.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Catches ",5", "1,,2" and a trailing comma.
    if (token.empty()) throw Error("invalid page list " + quote(compact) + ": empty range");
    selection.tokens_.push_back(TokenParser(token).parse());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return selection;
}

std::vector<int> PageSelection::pages(int pageCount) const {
  // Index 0 stays unused so page numbers index directly; a negative count still leaves one slot.
  std::vector<char> chosen(static_cast<size_t>(std::max(pageCount, 0)) + 1, 0);
  for (const Token& token : tokens_) {
    char mark = token.exclude ? 0 : 1;
    if (token.kind != Token::Kind::range) {
      for (int page = token.kind == Token::Kind::even ? 2 : 1; page <= pageCount; page += 2)
        chosen[static_cast<size_t>(page)] = mark;
      continue;
    }
    // With 10 pages, "l-2-" gives from 8 and to 10, while "3-1" gives from 3 and to 1 and marks
    // nothing.
    long long from = std::max<long long>(resolve(token.first, pageCount), 1);
    long long to = std::min<long long>(resolve(token.last, pageCount), pageCount);
    for (long long page = from; page <= to; ++page) chosen[static_cast<size_t>(page)] = mark;
  }
  std::vector<int> out;
  for (int page = 1; page <= pageCount; ++page)
    if (chosen[static_cast<size_t>(page)]) out.push_back(page);
  return out;
}

}  // namespace folvane::pdf
