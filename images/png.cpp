/*
 * Reads PNG files through libpng, either just the header or the full decode, and writes RGBA
 * images back out as PNG. libpng reports errors by calling pngFail, which copies the message into
 * the reader's PngMessage and jumps back to the setjmp in whichever small helper made the call.
 * That helper returns false, and its caller throws folvane::Error with the saved text. Decoding
 * has a fixed order: readInfo, then setUp, then the rows, then readEnd. The RowSink is given the
 * layout before any row arrives.
 */
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "images/codec.h"
#include "images/exif.h"

namespace folvane::images {

namespace {
// libpng's error pointer refers to this buffer, so the message outlives the jump and can be thrown
// afterwards. It stays empty when no error occurred.
struct PngMessage {
  char text[256] = "";
};

// Must not return, because libpng cannot continue after an error. The jump lands in the most
// recent setjmp made on this png struct.
[[noreturn]] void pngFail(png_structp png, png_const_charp message) {
  auto* out = static_cast<PngMessage*>(png_get_error_ptr(png));
  std::snprintf(out->text, sizeof out->text, "%s", message);
  png_longjmp(png, 1);
}
// Warnings are dropped without a message.
void pngQuiet(png_structp, png_const_charp) {}

// Owns a read struct and its info struct.
class PngReader {
 public:
  // PngReader owns both structs, so they are freed on every way out of decodePng or readPngHeader,
  // including a throw.
  explicit PngReader(std::FILE* file) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message_, pngFail, pngQuiet);
    if (png_ == nullptr) throw Error("png: out of memory");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
      png_destroy_read_struct(&png_, nullptr, nullptr);
      throw Error("png: out of memory");
    }
    png_init_io(png_, file);
    // Our own pixel limit applies; libpng's smaller default would refuse
    // images that limit accepts.
    png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
  }
  ~PngReader() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  png_structp png_;
  png_infop info_;
  PngMessage message_;
};

// Reads the chunks up to the image data. If an eXIf chunk comes before the data, its orientation
// is stored in the header. Otherwise the header keeps whatever orientation it was built with.
bool readInfo(PngReader& reader, PngHeader& header) {
  png_structp png = reader.png_;
  png_infop info = reader.info_;
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  header.width = png_get_image_width(png, info);
  header.height = png_get_image_height(png, info);
  header.bitDepth = png_get_bit_depth(png, info);
  header.colorType = png_get_color_type(png, info);
  header.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  png_uint_32 exifSize = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &exifSize, &exif) != 0 && exif != nullptr)
    header.orientation = exifBlockOrientation(exif, exifSize);
  return true;
}

// A palette image that carries tRNS is expanded to RGBA only when asked, so its transparency
// becomes an alpha channel. Other palette images stay indexed.
bool setUp(PngReader& reader, bool expandPalette, PngRows& layout, int& passes) {
  png_structp png = reader.png_;
  png_infop info = reader.info_;
  if (setjmp(png_jmpbuf(png))) return false;
  if (expandPalette && png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE &&
      png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_palette_to_rgb(png);
    png_set_tRNS_to_alpha(png);
  }
  // Returns 7 for an Adam7 image and 1 otherwise. decodePng uses this count to choose between
  // streaming rows and reading the whole image.
  passes = png_set_interlace_handling(png);
  // Must come after the transformations are requested and before the layout and row size are
  // queried. Otherwise those values would describe the file rather than the transformed rows.
  png_read_update_info(png, info);
  layout.width = png_get_image_width(png, info);
  layout.height = png_get_image_height(png, info);
  layout.channels = png_get_channels(png, info);
  layout.bitDepth = png_get_bit_depth(png, info);
  int type = png_get_color_type(png, info);
  layout.alpha = (type & PNG_COLOR_MASK_ALPHA) != 0;
  layout.palette = type == PNG_COLOR_TYPE_PALETTE;
  return true;
}

bool readRow(PngReader& reader, std::uint8_t* row) {
  if (setjmp(png_jmpbuf(reader.png_))) return false;
  png_read_row(reader.png_, row, nullptr);
  return true;
}

bool readImage(PngReader& reader, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(reader.png_))) return false;
  png_read_image(reader.png_, rows.data());
  return true;
}

bool readEnd(PngReader& reader) {
  if (setjmp(png_jmpbuf(reader.png_))) return false;
  png_read_end(reader.png_, nullptr);
  return true;
}
}  // namespace

std::optional<PngHeader> readPngHeader(std::FILE* file) {
  PngReader reader(file);
  PngHeader header;
  if (!readInfo(reader, header)) return std::nullopt;
  return header;
}

void decodePng(std::FILE* file, bool expandPalette, RowSink& sink) {
  PngReader reader(file);
  PngHeader header;
  PngRows layout;
  int passes = 1;
  if (!readInfo(reader, header) || !setUp(reader, expandPalette, layout, passes))
    throw Error(reader.message_.text);
  // Read after png_read_update_info, so it is the size of one transformed row.
  size_t rowBytes = png_get_rowbytes(reader.png_, reader.info_);
  sink.begin(layout);
  if (passes == 1) {
    // One buffer is reused for every row. The sink has to copy or consume each row before the next
    // read overwrites it.
    std::vector<std::uint8_t> row(rowBytes);
    for (std::uint32_t y = 0; y < layout.height; ++y) {
      if (!readRow(reader, row.data())) throw Error(reader.message_.text);
      sink.row(row.data());
    }
  } else {
    // Interlaced rows only come together once every pass is read.
    std::vector<std::uint8_t> pixels(rowBytes * layout.height);
    std::vector<png_bytep> rows(layout.height);
    for (std::uint32_t y = 0; y < layout.height; ++y) rows[y] = pixels.data() + rowBytes * y;
    if (!readImage(reader, rows)) throw Error(reader.message_.text);
    for (std::uint32_t y = 0; y < layout.height; ++y) sink.row(rows[y]);
  }
  if (!readEnd(reader)) throw Error(reader.message_.text);
}

namespace {
// Looks at every fourth byte of the buffer, starting at index 3, which is where the alpha byte
// sits in the 4-byte RGBA layout. For a 2×1 image it checks bytes 3 and 7.
bool opaque(const Rgba& image) {
  const std::uint8_t* pixels = image.pixels.get();
  for (size_t i = 3; i < image.bytes(); i += 4)
    if (pixels[i] != 255) return false;
  return true;
}

bool writeRows(png_structp png, png_infop info, const Rgba& image) {
  if (setjmp(png_jmpbuf(png))) return false;
  bool rgb = opaque(image);
  // When every pixel is fully opaque, the file is written as 3-channel RGB to save the alpha
  // bytes.
  png_set_IHDR(png, info, image.width, image.height, 8,
               rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // In the RGB case the rows passed in are still 4 bytes per pixel. The filler setting makes
  // libpng drop the fourth byte of each pixel as it writes.
  if (rgb) png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (std::uint32_t y = 0; y < image.height; ++y) png_write_row(png, image.row(y));
  png_write_end(png, info);
  return true;
}
}  // namespace

void writePng(std::FILE* file, const Rgba& image) {
  PngMessage message;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, pngFail, pngQuiet);
  if (png == nullptr) throw Error("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw Error("png: out of memory");
  }
  png_init_io(png, file);
  bool written = writeRows(png, info, image);
  // Destroyed before any throw. The message lives in a local of this function, so it is still
  // readable after the structs are gone.
  png_destroy_write_struct(&png, &info);
  if (!written) throw Error(message.text);
}

}  // namespace folvane::images
