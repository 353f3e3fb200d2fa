#include "textpdf/render.h"

#include <unicode/uchar.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/settings.h"
#include "pdftools/qpdf_io.h"
#include "textpdf/bidi.h"
#include "textpdf/fonts.h"
#include "textpdf/layout.h"
#include "textpdf/writer.h"

namespace folvane {
namespace {

// Millimetres from the top-left corner of an A4 page.
constexpr double margin = 20;
constexpr double areaWidth = 170;
constexpr double lowestBottom = 277;

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// One character as it is set: its font, glyph and advance in thousandths of
// the font size. `font` is null for a character no candidate covers.
struct SetChar {
  const FontSource* font = nullptr;
  char32_t c = 0;
  std::uint32_t glyph = 0;
  int advance = 0;
};

// One document being rendered; used by one thread.
class TextDoc {
 public:
  TextDoc(const std::string& title, const std::string& profile, double size,
          const std::string& outPath)
      : pdf_(PdfDocument::create(outPath)),
        sizeMm_(size * 25.4 / 72),
        lh_(0.3528 * size * 1.45),
        fonts_(candidateFonts(profile)),
        loaded_(fonts_.size(), nullptr) {
    pdf_.setTitle(title);
    pdf_.setCreator(std::string("Folvane ") + version());
  }

  void render(std::string_view text);
  // Writes out the document; throws on any failure of the writer or the file.
  void finish() { pdf_.finish(); }
  int missing() const { return missing_; }

 private:
  struct Rune {
    bool known = false;
    SetChar set;
  };
  using RuneBlock = std::array<Rune, 256>;

  const SetChar& runeFor(char32_t c);
  // Calls `each` for every character of `text` as it is set, with the
  // white-space and "?" rules; `previous` is the font of the character
  // before the text, if any, and becomes that of its last character.
  template <class Each>
  void walk(std::u32string_view text, const FontSource*& previous, Each&& each);
  // The width of `text` set after a character in font `previous` (see walk).
  double width(std::u32string_view text, const FontSource*& previous);
  double millimetres(std::int64_t thousandths) const { return thousandths * sizeMm_ / 1000; }
  void drawLine(const std::u32string& line, bool rtl, double y);
  void advance();
  void endLine(std::vector<std::u32string_view>& line, bool rtl);
  void layOutParagraph(std::u32string paragraph);

  PdfDocument pdf_;
  double sizeMm_;
  double lh_;
  double y_ = margin;
  std::vector<std::string> fonts_;
  std::vector<const FontSource*> loaded_;  // loadFont of fonts_[i], once asked for
  int missing_ = 0;
  bool counting_ = false;
  // The setting of every code point met so far (runeFont); above U+FFFF there is never a font.
  std::array<std::unique_ptr<RuneBlock>, 256> runes_;
  std::vector<SetChar> lineChars_;  // scratch for drawLine
  std::vector<PlacedGlyph> placed_;
};

const SetChar& TextDoc::runeFor(char32_t c) {
  auto& block = runes_[c >> 8];
  if (!block) block = std::make_unique<RuneBlock>();
  Rune& rune = (*block)[c & 0xFF];
  if (rune.known) return rune.set;
  rune.known = true;
  rune.set.c = c;
  for (std::size_t i = 0; i < fonts_.size(); ++i) {
    if (loaded_[i] == nullptr) loaded_[i] = loadFont(fonts_[i]);
    const FontSource& font = *loaded_[i];
    if (!has(font, c)) continue;
    rune.set.font = &font;
    rune.set.glyph = glyphOf(font, c);
    rune.set.advance = advanceOf(font, rune.set.glyph);
    break;
  }
  return rune.set;
}

template <class Each>
void TextDoc::walk(std::u32string_view text, const FontSource*& previous, Each&& each) {
  for (char32_t c : text) {
    SetChar set;
    if (c <= 0xFFFF) set = runeFor(c);
    if (set.font == nullptr) {
      if (counting_) ++missing_;
      set = runeFor(U'?');
      // The built-in DejaVu Sans has "?", so this only guards a broken build.
      if (set.font == nullptr) continue;
    } else if (previous != nullptr && set.font != previous && isWhiteSpace(c) &&
               has(*previous, c)) {
      // A space stays in the font of the text before it.
      set.font = previous;
      set.glyph = glyphOf(*previous, c);
      set.advance = advanceOf(*previous, set.glyph);
    }
    previous = set.font;
    each(set);
  }
}

double TextDoc::width(std::u32string_view text, const FontSource*& previous) {
  if (pdf_.failed()) return 0;
  double total = 0;
  const FontSource* font = nullptr;
  std::int64_t piece = 0;
  walk(text, previous, [&](const SetChar& set) {
    if (set.font != font) {
      total += millimetres(piece);
      piece = 0;
      font = set.font;
    }
    piece += set.advance;
  });
  return total + millimetres(piece);
}

void TextDoc::drawLine(const std::u32string& line, bool rtl, double y) {
  lineChars_.clear();
  counting_ = true;
  const FontSource* previous = nullptr;
  walk(line, previous, [&](const SetChar& set) { lineChars_.push_back(set); });
  counting_ = false;
  if (lineChars_.empty()) return;

  // Pieces are the runs of one font; each is measured on its own.
  auto pieceEnd = [&](std::size_t start) {
    std::size_t end = start;
    while (end < lineChars_.size() && lineChars_[end].font == lineChars_[start].font) ++end;
    return end;
  };
  auto pieceWidth = [&](std::size_t start, std::size_t end) {
    std::int64_t sum = 0;
    for (std::size_t i = start; i < end; ++i) sum += lineChars_[i].advance;
    return millimetres(sum);
  };
  double total = 0;
  for (std::size_t start = 0; start < lineChars_.size(); start = pieceEnd(start)) {
    total += pieceWidth(start, pieceEnd(start));
  }
  double x = rtl ? margin + areaWidth - total : margin;
  const double baseline = y + 0.72 * lh_;
  for (std::size_t start = 0; start < lineChars_.size();) {
    const std::size_t end = pieceEnd(start);
    pdf_.selectFont(lineChars_[start].font->cairoFace, sizeMm_);
    placed_.clear();
    std::int64_t sum = 0;
    for (std::size_t i = start; i < end; ++i) {
      const SetChar& set = lineChars_[i];
      placed_.push_back({set.glyph, set.c, x + millimetres(sum)});
      sum += set.advance;
    }
    pdf_.showGlyphs(placed_, baseline);
    x += millimetres(sum);
    start = end;
  }
}

void TextDoc::advance() {
  y_ += lh_;
  // A new page as soon as the next line would not fit, text or not.
  if (y_ + lh_ > lowestBottom) {
    if (!pdf_.failed()) pdf_.addPage();
    y_ = margin;
  }
}

void TextDoc::endLine(std::vector<std::u32string_view>& line, bool rtl) {
  while (!line.empty() && isBlank(line.back())) line.pop_back();
  std::u32string text;
  for (std::u32string_view token : line) text += token;
  drawLine(visualOrder(text, rtl), rtl, y_);
  advance();
  line.clear();
}

void TextDoc::layOutParagraph(std::u32string paragraph) {
  while (!paragraph.empty() && paragraph.back() == U' ') paragraph.pop_back();
  if (paragraph.empty()) {
    advance();
    return;
  }
  const bool rtl = paragraphRTL(paragraph);
  const std::u32string shaped = shapeArabic(paragraph);
  paragraph.clear();
  paragraph.shrink_to_fit();

  std::vector<std::u32string_view> line;
  double sum = 0;
  // Each token is measured after the character before it, so that a space
  // is measured in the font it will be drawn in.
  const FontSource* previous = nullptr;
  forEachToken(shaped, [&](std::u32string_view token) {
    const FontSource* before = previous;
    const double w = width(token, previous);
    if (sum + w > areaWidth && !line.empty() && !isBlank(token)) {
      endLine(line, rtl);
      sum = 0;
    }
    if (w <= areaWidth) {
      line.push_back(token);
      sum += w;
      return;
    }
    // A word wider than the line breaks anywhere.
    previous = before;
    for (std::size_t i = 0; i < token.size(); ++i) {
      const std::u32string_view c = token.substr(i, 1);
      const double w2 = width(c, previous);
      if (sum + w2 > areaWidth && !line.empty()) {
        endLine(line, rtl);
        sum = 0;
      }
      line.push_back(c);
      sum += w2;
    }
  });
  if (!line.empty()) endLine(line, rtl);
}

void TextDoc::render(std::string_view text) {
  pdf_.addPage();
  // Paragraph by paragraph, so only the text itself grows with its length.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    layOutParagraph(decodeUtf8(text.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() { unlink(path.c_str()); }
};

// cairo writes each object on its own behind a classic cross-reference
// table; packed into object streams, a page costs little more than its text
// and the file is about a third smaller.
void packObjects(const std::string& from, const std::string& to) {
  std::unique_ptr<QPDF> document;
  try {
    document = pdf::openDocument(from);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  pdf::writeTo(*document, to, Deadline::unlimited(),
               [](QPDFWriter& writer) { writer.setObjectStreamMode(qpdf_o_generate); });
}

}  // namespace

int renderTextPDF(const std::string& title, const std::string& text, const std::string& profile,
                  const std::string& outPath, double size, std::uintmax_t packLimit) {
  if (!(size >= 6 && size <= 36)) throw Error("the font size must be 6 to 36 points");
  std::string drawn = outPath + ".drawn";
  RemovedAtEnd removeDrawn{drawn};
  TextDoc doc(title, profile, size, drawn);
  doc.render(text);
  doc.finish();
  std::error_code failed;
  std::uintmax_t drawnSize = std::filesystem::file_size(drawn, failed);
  if (failed) throw systemError("stat", drawn, failed.value());
  if (drawnSize <= packLimit) {
    packObjects(drawn, outPath);
  } else if (std::rename(drawn.c_str(), outPath.c_str()) != 0) {
    throw systemError("rename", drawn, errno);
  }
  return doc.missing();
}

}  // namespace folvane
