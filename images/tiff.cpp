/*
 * Reads TIFF files through libtiff and collects libtiff's error text instead of printing it.
 * readTiffHeader gives the size and orientation, and decodeTiff decodes the first directory into
 * straight, non-premultiplied RGBA. RgbaImage ends the decoding state on every path, and TiffFile
 * closes the file, so a throw leaves nothing open.
 */
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>

#include "core/error.h"
#include "images/codec.h"
#include "images/exif.h"

namespace folvane::images {

namespace {
int keepError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* message = static_cast<std::string*>(user);
  // Errors after the first are ignored, and the first one ends up in the thrown Error.
  if (!message->empty()) return 1;  // the first error is the cause
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  *message = std::string(module != nullptr ? module : "tiff") + ": " + text;
  return 1;
}
int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Opens with libtiff's messages kept in `message` instead of printed.
class TiffFile {
 public:
  explicit TiffFile(const std::string& path) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) throw Error("tiff: out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, &message_);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    // On failure tiff_ stays null, and message_ may hold libtiff's reason. Callers check for null
    // before using the file.
    tiff_ = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
  }
  ~TiffFile() {
    if (tiff_ != nullptr) TIFFClose(tiff_);
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  // Prefers libtiff's own message and uses the fallback only when libtiff reported nothing.
  [[noreturn]] void fail(const char* fallback) const {
    throw Error(message_.empty() ? std::string("tiff: ") + fallback : message_);
  }

  TIFF* tiff_ = nullptr;
  std::string message_;
};

struct RgbaImage {
  TIFFRGBAImage image{};
  // Set only once TIFFRGBAImageBegin has succeeded, so TIFFRGBAImageEnd never runs on state that
  // was never begun.
  bool begun = false;
  ~RgbaImage() {
    if (begun) TIFFRGBAImageEnd(&image);
  }
};
}  // namespace

std::optional<HeaderSize> readTiffHeader(const std::string& path) {
  TiffFile file(path);
  if (file.tiff_ == nullptr) return std::nullopt;
  std::uint32_t width = 0, height = 0;
  // A file without both dimensions, or with a zero in either, counts as not a TIFF this code can
  // size.
  if (!TIFFGetField(file.tiff_, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(file.tiff_, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
    return std::nullopt;
  HeaderSize size;
  size.width = width;
  size.height = height;
  std::uint16_t orientation = 1;
  if (TIFFGetField(file.tiff_, TIFFTAG_ORIENTATION, &orientation))
    size.orientation = validOrientation(orientation);
  return size;
}

Rgba decodeTiff(const std::string& path) {
  TiffFile file(path);
  if (file.tiff_ == nullptr) file.fail("can't open the file");
  char reason[1024] = "";
  RgbaImage rgba;
  if (!TIFFRGBAImageBegin(&rgba.image, file.tiff_, 0, reason))
    throw Error(std::string("tiff: ") + reason);
  rgba.begun = true;
  // Asking for the file's own orientation keeps the pixels as stored; the
  // page turns them, as it does for every format.
  rgba.image.req_orientation = rgba.image.orientation;
  Rgba image;
  image.allocate(rgba.image.width, rgba.image.height);
  // libtiff writes one 32-bit word per pixel straight into the 4-byte-per-pixel buffer. The loop
  // below then rewrites each word in place as R, G, B, A bytes, reading it before overwriting its
  // own four bytes.
  auto* raster = reinterpret_cast<std::uint32_t*>(image.pixels.get());
  if (!TIFFRGBAImageGet(&rgba.image, raster, rgba.image.width, rgba.image.height))
    file.fail("can't read the image data");
  // libtiff gives ABGR words with premultiplied alpha.
  for (size_t i = 0; i < size_t{image.width} * image.height; ++i) {
    std::uint32_t word = raster[i];
    std::uint8_t* pixel = image.pixels.get() + i * 4;
    unsigned a = TIFFGetA(word);
    unsigned r = TIFFGetR(word), g = TIFFGetG(word), b = TIFFGetB(word);
    // Fully transparent and fully opaque pixels need no change. Other pixels are divided by alpha
    // with rounding. For example, a = 128 and r = 64 gives (16320 + 64) / 128 = 128.
    if (a != 0 && a != 255) {
      r = std::min(255u, (r * 255 + a / 2) / a);
      g = std::min(255u, (g * 255 + a / 2) / a);
      b = std::min(255u, (b * 255 + a / 2) / a);
    }
    pixel[0] = static_cast<std::uint8_t>(r);
    pixel[1] = static_cast<std::uint8_t>(g);
    pixel[2] = static_cast<std::uint8_t>(b);
    pixel[3] = static_cast<std::uint8_t>(a);
  }
  return image;
}

}  // namespace folvane::images
