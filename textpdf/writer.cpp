/*
 * Wraps a cairo PDF surface as PdfDocument and builds the cairo font faces it draws with.
 * writerFace loads font bytes into a FreeType face with a library of its own and hangs both on the
 * cairo face's user data, so they are freed with that face. create opens the output file, and
 * every byte cairo produces passes through Sink::write; scratch makes a document whose bytes go
 * nowhere. Callers add pages, select a face and size, show placed glyphs and then call finish,
 * which ends the last page, closes the file and throws the first error of cairo or the file.
 */
#include "textpdf/writer.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/error.h"
#include "core/paths.h"

namespace folvane {
namespace {

constexpr double pointsPerMm = 72.0 / 25.4;
constexpr double pageWidthMm = 210;
constexpr double pageHeightMm = 297;

// A FreeType face with a library of its own: the writer may release its
// font faces on any thread, long after the document that used them, and a
// private library makes that safe without a lock.
struct FtFace {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // Kept alive with the face, because FT_New_Memory_Face reads the bytes in place rather than
  // copying them.
  std::shared_ptr<const std::string> bytes;

  ~FtFace() {
    // The face first, then the library it was made in.
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

// Only its address is used, as the user-data key.
const cairo_user_data_key_t ftFaceKey{};

std::string freetypeError(FT_Error code) {
  const char* text = FT_Error_String(code);
  if (text != nullptr) return text;
  // FT_Error_String gives null when FreeType has no error strings built in.
  return "FreeType error " + std::to_string(code);
}

}  // namespace

_cairo_font_face* writerFace(std::shared_ptr<const std::string> bytes, std::string& error) {
  auto owner = std::make_unique<FtFace>();
  owner->bytes = std::move(bytes);
  if (FT_Error code = FT_Init_FreeType(&owner->library)) {
    error = freetypeError(code);
    return nullptr;
  }
  const std::string& data = *owner->bytes;
  if (FT_Error code =
          FT_New_Memory_Face(owner->library, reinterpret_cast<const FT_Byte*>(data.data()),
                             static_cast<FT_Long>(data.size()), 0, &owner->face)) {
    owner->face = nullptr;
    error = freetypeError(code);
    return nullptr;
  }
  cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(owner->face, FT_LOAD_NO_HINTING);
  cairo_status_t status = cairo_font_face_status(face);
  if (status == CAIRO_STATUS_SUCCESS) {
    // From here cairo owns the FtFace: the deleter runs when the face's last reference goes, on
    // whatever thread that is.
    status = cairo_font_face_set_user_data(face, &ftFaceKey, owner.get(),
                                           [](void* data) { delete static_cast<FtFace*>(data); });
  }
  if (status != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(face);
    error = cairo_status_to_string(status);
    return nullptr;
  }
  owner.release();  // the face owns it now
  return face;
}

void releaseFace(_cairo_font_face* face) noexcept { cairo_font_face_destroy(face); }

// Where the surface's bytes go: a file, or nowhere.
struct PdfDocument::Sink {
  std::FILE* file = nullptr;
  std::string path;
  int writeErrno = 0;

  ~Sink() {
    if (file != nullptr) std::fclose(file);
  }

  static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<Sink*>(closure);
    // A scratch document has no file, so its bytes are accepted and dropped.
    if (sink->file == nullptr) return CAIRO_STATUS_SUCCESS;
    if (std::fwrite(data, 1, length, sink->file) != length) {
      // Only the first failure's errno is kept, or EIO when fwrite set none; cairo itself sees
      // only WRITE_ERROR.
      if (sink->writeErrno == 0) sink->writeErrno = errno != 0 ? errno : EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }
};

PdfDocument::PdfDocument(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {
  // In points: 210 by 297 mm gives about 595.3 by 841.9.
  surface_ = cairo_pdf_surface_create_for_stream(
      &Sink::write, sink_.get(), pageWidthMm * pointsPerMm, pageHeightMm * pointsPerMm);
  cr_ = cairo_create(surface_);
  // Every later coordinate and font size is in millimetres.
  cairo_scale(cr_, pointsPerMm, pointsPerMm);
}

PdfDocument PdfDocument::create(const std::string& path) {
  // The surface reads the local time zone for its dates; read it once,
  // before documents are made on several threads at once.
  static std::once_flag timeZone;
  std::call_once(timeZone, [] { tzset(); });
  auto sink = std::make_unique<Sink>();
  sink->path = path;
  // The "e" mode opens it close-on-exec, so child processes do not inherit it.
  sink->file = std::fopen(path.c_str(), "wbe");
  if (sink->file == nullptr) throw systemError("create", path, errno);
  return PdfDocument(std::move(sink));
}

PdfDocument PdfDocument::scratch() { return PdfDocument(std::make_unique<Sink>()); }

PdfDocument::PdfDocument(PdfDocument&& other) noexcept
    : sink_(std::move(other.sink_)),
      surface_(std::exchange(other.surface_, nullptr)),
      cr_(std::exchange(other.cr_, nullptr)),
      pages_(other.pages_) {}

PdfDocument::~PdfDocument() {
  if (cr_ != nullptr) cairo_destroy(cr_);
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
}

std::string PdfDocument::error() const {
  cairo_status_t status = cairo_status(cr_);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface_);
  if (status == CAIRO_STATUS_SUCCESS) return {};
  // A write failure is reported with the path and errno that the Sink recorded, not cairo's
  // generic text.
  if (status == CAIRO_STATUS_WRITE_ERROR && sink_->writeErrno != 0) {
    return systemError("write", sink_->path, sink_->writeErrno).message();
  }
  return std::string("PDF writer: ") + cairo_status_to_string(status);
}

void PdfDocument::setTitle(const std::string& title) {
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, title.c_str());
}

void PdfDocument::setCreator(const std::string& creator) {
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, creator.c_str());
}

void PdfDocument::addPage() {
  // cairo starts on a page of its own; showing it hands it to the output now.
  if (pages_ > 0) cairo_show_page(cr_);
  ++pages_;
}

void PdfDocument::selectFont(_cairo_font_face* face, double sizeMm) {
  cairo_set_font_face(cr_, face);
  cairo_set_font_size(cr_, sizeMm);
}

double PdfDocument::measure(const std::string& text) {
  cairo_text_extents_t extents{};
  cairo_text_extents(cr_, text.c_str(), &extents);
  return extents.x_advance;
}

void PdfDocument::showGlyphs(const std::vector<PlacedGlyph>& glyphs, double y) {
  if (glyphs.empty()) return;
  std::vector<cairo_glyph_t> placed(glyphs.size());
  // One cluster per glyph covers its character's UTF-8 bytes, so the PDF maps each glyph back to
  // its character: "é" gives a cluster of 2 bytes and 1 glyph.
  std::vector<cairo_text_cluster_t> clusters(glyphs.size());
  utf8_.clear();
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const std::size_t before = utf8_.size();
    encodeUtf8(glyphs[i].text, utf8_);
    placed[i] = {glyphs[i].index, glyphs[i].x, y};
    clusters[i] = {static_cast<int>(utf8_.size() - before), 1};
  }
  cairo_show_text_glyphs(cr_, utf8_.data(), static_cast<int>(utf8_.size()), placed.data(),
                         static_cast<int>(placed.size()), clusters.data(),
                         static_cast<int>(clusters.size()), cairo_text_cluster_flags_t{});
}

void PdfDocument::finish() {
  // A last page that is still blank would be dropped by the surface, yet an
  // empty page that the layout started belongs to the document.
  if (pages_ > 0) cairo_show_page(cr_);
  // An error found before finishing wins over any that finishing adds.
  std::string failure = error();
  // Finishing writes out what remains through Sink::write, so write failures may first appear
  // here.
  cairo_surface_finish(surface_);
  if (failure.empty()) failure = error();
  if (sink_->file != nullptr) {
    // Taken from the sink first, so ~Sink does not close it a second time.
    std::FILE* file = std::exchange(sink_->file, nullptr);
    if (std::fclose(file) != 0 && failure.empty()) {
      failure = systemError("write", sink_->path, errno).message();
    }
  }
  if (!failure.empty()) throw Error(failure);
}

}  // namespace folvane
