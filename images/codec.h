// The image decoders and the PNG encoder, each behind a small C++ face.
// Readers throw folvane::Error with the decoder's own words; they never
// print anything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folvane::images {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file for reading; throws folvane::Error "open PATH: reason".
File openForReading(const std::string& path);

// What a header tells: the stored size and the orientation tag (1 when none).
struct HeaderSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int orientation = 1;
};

// Decoded pixels: 8-bit red, green, blue and alpha, not premultiplied,
// rows top to bottom as stored.
struct Rgba {
  struct Free {
    void operator()(std::uint8_t* pixels) const noexcept;
  };
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::unique_ptr<std::uint8_t, Free> pixels;  // from malloc

  // Transparent black; throws folvane::Error when memory runs out.
  void allocate(std::uint32_t w, std::uint32_t h);
  size_t bytes() const { return size_t{width} * height * 4; }
  std::uint8_t* row(std::uint32_t y) { return pixels.get() + size_t{y} * width * 4; }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.get() + size_t{y} * width * 4; }
};

// JPEG: what embedding the compressed data as it is needs.
struct JpegHeader : HeaderSize {
  int components = 0;
  bool adobe = false;  // an Adobe APP14 segment: CMYK is stored inverted
  std::string icc;     // the embedded colour profile, whole, or empty
};
std::optional<JpegHeader> readJpegHeader(std::FILE* file);

// PNG, read with libpng up to the image data.
struct PngHeader : HeaderSize {
  int bitDepth = 0;
  int colorType = 0;
  bool interlaced = false;
};
std::optional<PngHeader> readPngHeader(std::FILE* file);

// Decodes a PNG row by row, handing each row (in PNG's own non-interlaced
// sample layout, 16-bit samples big-endian) to `sink`. A palette image with
// transparency comes out as 8-bit RGBA. Returns the layout of the rows.
struct PngRows {
  std::uint32_t width = 0, height = 0;
  int channels = 0;  // samples per pixel in the rows
  int bitDepth = 0;
  bool alpha = false;  // the last sample of each pixel is alpha
  bool palette = false;
};
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void begin(const PngRows& layout) = 0;
  virtual void row(const std::uint8_t* data) = 0;
};
void decodePng(std::FILE* file, bool expandPalette, RowSink& sink);

// Writes `image` as a PNG file with libpng's default settings (RGB when
// every pixel is opaque, else RGBA). Throws folvane::Error with the
// encoder's words.
void writePng(std::FILE* file, const Rgba& image);

std::optional<HeaderSize> readGifHeader(std::FILE* file);
Rgba decodeGif(std::FILE* file);  // the first frame on the logical screen

std::optional<HeaderSize> readBmpHeader(std::FILE* file);
Rgba decodeBmp(std::FILE* file);

std::optional<HeaderSize> readTiffHeader(const std::string& path);
Rgba decodeTiff(const std::string& path);  // the first image, pixels as stored

std::optional<HeaderSize> readWebpHeader(std::FILE* file);
Rgba decodeWebp(std::FILE* file);  // the first frame of an animation

}  // namespace folvane::images
