// The PDF writer under the text renderer: an A4 document on cairo's PDF
// surface, drawing glyphs by index in the order given, in millimetres from
// the top-left corner. Like the surface under it, a document keeps the
// first failure and ignores what follows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct _cairo;
struct _cairo_surface;
struct _cairo_font_face;

namespace folvane {

// A writer font face over `bytes`, which it keeps alive; null with `error`
// set when FreeType or the writer refuses them. The caller owns one
// reference.
_cairo_font_face* writerFace(std::shared_ptr<const std::string> bytes, std::string& error);

// Releases a reference taken from writerFace.
void releaseFace(_cairo_font_face* face) noexcept;

struct PlacedGlyph {
  std::uint32_t index;  // glyph index in the selected font
  char32_t text;        // the character it stands for, for text extraction
  double x;             // millimetres from the left edge of the page
};

class PdfDocument {
 public:
  // A document written to `path` page by page as pages are finished;
  // throws folvane::Error when the file can't be made.
  static PdfDocument create(const std::string& path);
  // A document that writes nothing, for trying a font.
  static PdfDocument scratch();

  PdfDocument(PdfDocument&& other) noexcept;
  PdfDocument& operator=(PdfDocument&&) = delete;
  ~PdfDocument();

  // The first failure, empty while there is none.
  std::string error() const;
  bool failed() const { return !error().empty(); }

  void setTitle(const std::string& title);
  void setCreator(const std::string& creator);
  // Starts a new page; the first call starts the first page.
  void addPage();
  int pages() const { return pages_; }
  void selectFont(_cairo_font_face* face, double sizeMm);
  // The advance of `text` in the selected font, in millimetres, as the
  // writer itself lays it out.
  double measure(const std::string& text);
  // Draws `glyphs` on the baseline `y` in the selected font.
  void showGlyphs(const std::vector<PlacedGlyph>& glyphs, double y);
  // Finishes the last page and the file; throws folvane::Error on any
  // failure of the document or of writing the file.
  void finish();

 private:
  struct Sink;
  PdfDocument(std::unique_ptr<Sink> sink);

  std::unique_ptr<Sink> sink_;
  _cairo_surface* surface_ = nullptr;
  _cairo* cr_ = nullptr;
  int pages_ = 0;
  std::string utf8_;  // scratch for showGlyphs
};

}  // namespace folvane
