/*
 * Reads GIF files with giflib from a stdio FILE. GifReader owns the giflib handle and turns its
 * error codes into folvane::Error. readGifHeader reports the logical screen size. decodeGif walks
 * the records up to the first image and paints that frame onto an RGBA canvas the size of the
 * logical screen, at the frame's offset and clipped to the canvas. Transparent, out-of-range or
 * uncovered pixels stay transparent black.
 */
#include <gif_lib.h>

#include <cstdio>

#include "core/error.h"
#include "images/codec.h"

namespace folvane::images {

namespace {
int readFromFile(GifFileType* gif, GifByteType* out, int size) {
  return static_cast<int>(
      std::fread(out, 1, static_cast<size_t>(size), static_cast<std::FILE*>(gif->UserData)));
}

class GifReader {
 public:
  // When the open fails, the handle is null and the reason is left in error_.
  explicit GifReader(std::FILE* file) { gif_ = DGifOpen(file, readFromFile, &error_); }
  ~GifReader() {
    int ignored = 0;
    if (gif_ != nullptr) DGifCloseFile(gif_, &ignored);
  }
  GifReader(const GifReader&) = delete;
  GifReader& operator=(const GifReader&) = delete;

  [[noreturn]] void fail() const {
    // After a successful open, giflib records later errors in the handle rather than in error_.
    int code = gif_ != nullptr ? gif_->Error : error_;
    const char* text = GifErrorString(code);
    throw Error(std::string("gif: ") + (text != nullptr ? text : "unknown failure"));
  }

  GifFileType* gif_ = nullptr;
  int error_ = 0;
};
}  // namespace

std::optional<HeaderSize> readGifHeader(std::FILE* file) {
  GifReader reader(file);
  if (reader.gif_ == nullptr) return std::nullopt;
  HeaderSize size;
  size.width = static_cast<std::uint32_t>(reader.gif_->SWidth);
  size.height = static_cast<std::uint32_t>(reader.gif_->SHeight);
  if (size.width == 0 || size.height == 0) return std::nullopt;
  return size;
}

Rgba decodeGif(std::FILE* file) {
  GifReader reader(file);
  GifFileType* gif = reader.gif_;
  if (gif == nullptr) reader.fail();
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) reader.fail();
    if (record == TERMINATE_RECORD_TYPE) throw Error("gif: no image in the file");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) reader.fail();
      // In a graphics control block, block[0] is the data length, bit 0 of block[1] flags
      // transparency and block[4] is the transparent index. The last such block before the image
      // wins.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 && (block[1] & 1))
        transparent = block[4];
      // Drains the remaining sub-blocks so the next record type is read from the right place.
      while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) reader.fail();
      continue;
    }
    // Any other record type is skipped.
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) reader.fail();
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colors == nullptr) throw Error("gif: no color table");
    if (frame.Width <= 0 || frame.Height <= 0) throw Error("gif: frame has no size");

    Rgba image;
    // The canvas takes the screen size, not the frame size, so a frame offset into the screen
    // lands where it belongs.
    image.allocate(static_cast<std::uint32_t>(gif->SWidth),
                   static_cast<std::uint32_t>(gif->SHeight));
    std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
    // Interlaced frames send their rows in four passes.
    static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    int passes = frame.Interlace ? 4 : 1;
    // Example for an interlaced frame of height 10: pass 0 gives rows 0 and 8, pass 1 row 4, pass
    // 2 rows 2 and 6, and pass 3 rows 1, 3, 5, 7 and 9.
    for (int pass = 0; pass < passes; ++pass) {
      int first = frame.Interlace ? start[pass] : 0;
      int stride = frame.Interlace ? step[pass] : 1;
      for (int y = first; y < frame.Height; y += stride) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) reader.fail();
        long canvasY = long{frame.Top} + y;
        // Lines are read before clipping, because skipping a read would put the decoder out of
        // step with the following rows.
        if (canvasY < 0 || canvasY >= static_cast<long>(image.height)) continue;
        std::uint8_t* out = image.row(static_cast<std::uint32_t>(canvasY));
        for (int x = 0; x < frame.Width; ++x) {
          long canvasX = long{frame.Left} + x;
          if (canvasX < 0 || canvasX >= static_cast<long>(image.width)) continue;
          int index = line[static_cast<size_t>(x)];
          // Indexes beyond the colour table are left transparent instead of reading outside it.
          if (index == transparent || index >= colors->ColorCount) continue;
          std::uint8_t* pixel = out + canvasX * 4;
          pixel[0] = colors->Colors[index].Red;
          pixel[1] = colors->Colors[index].Green;
          pixel[2] = colors->Colors[index].Blue;
          pixel[3] = 255;
        }
      }
    }
    return image;
  }
}

}  // namespace folvane::images
