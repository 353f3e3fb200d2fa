/*
 * Reads WebP files through libwebp. readWebpHeader takes the size from the first 64 bytes and the
 * orientation from any EXIF chunk. decodeWebp loads the whole file into memory and decodes it to
 * RGBA. A still image is decoded straight into the buffer. For an animation, only the first frame
 * is kept, composited onto the canvas size.
 */
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "images/codec.h"
#include "images/exif.h"

namespace folvane::images {

namespace {
std::uint32_t little32(const std::uint8_t* bytes) {
  // The top byte is widened before the shift, so a value of 128 or more does not shift into the
  // sign bit of an int.
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The orientation in an EXIF chunk, found by walking the RIFF chunks
// without reading the image data.
int webpOrientation(std::FILE* file) {
  std::uint8_t head[8];
  // Skips the 12-byte RIFF header ("RIFF", size, "WEBP"). Each chunk after it is a 4-byte tag
  // followed by a little-endian 4-byte size.
  if (std::fseek(file, 12, SEEK_SET) != 0) return 1;
  while (std::fread(head, 1, 8, file) == 8) {
    std::uint32_t size = little32(head + 4);
    if (std::memcmp(head, "EXIF", 4) == 0) {
      // An EXIF chunk over 64 MiB is not read, and the image keeps orientation 1. Any seek or read
      // failure gives 1 as well.
      if (size > (64u << 20)) return 1;
      std::vector<std::uint8_t> exif(size);
      if (std::fread(exif.data(), 1, size, file) != size) return 1;
      return exifBlockOrientation(exif.data(), exif.size());
    }
    // Chunks are padded to an even size.
    if (std::fseek(file, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) return 1;
  }
  return 1;
}

const char* statusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "invalid image data";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "unexpected end of data";
    default:
      return "decoding failed";
  }
}

std::vector<std::uint8_t> readAll(std::FILE* file) {
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[1 << 16];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    data.insert(data.end(), buffer, buffer + got);
  if (std::ferror(file)) throw Error("webp: read error");
  return data;
}
}  // namespace

std::optional<HeaderSize> readWebpHeader(std::FILE* file) {
  std::uint8_t head[64];
  size_t got = std::fread(head, 1, sizeof head, file);
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(head, got, &features) != VP8_STATUS_OK) return std::nullopt;
  if (features.width <= 0 || features.height <= 0) return std::nullopt;
  HeaderSize size;
  size.width = static_cast<std::uint32_t>(features.width);
  size.height = static_cast<std::uint32_t>(features.height);
  // webpOrientation seeks from the start of the file, so it works no matter how far the 64-byte
  // read above got.
  size.orientation = webpOrientation(file);
  return size;
}

Rgba decodeWebp(std::FILE* file) {
  std::vector<std::uint8_t> data = readAll(file);
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status != VP8_STATUS_OK) throw Error(std::string("webp: ") + statusText(status));
  Rgba image;
  if (!features.has_animation) {
    image.allocate(static_cast<std::uint32_t>(features.width),
                   static_cast<std::uint32_t>(features.height));
    // The stride is width × 4, matching the RGBA buffer, so libwebp writes directly into the
    // image.
    if (WebPDecodeRGBAInto(data.data(), data.size(), image.pixels.get(), image.bytes(),
                           static_cast<int>(image.width * 4)) == nullptr)
      throw Error("webp: invalid image data");
    return image;
  }
  WebPData input = {data.data(), data.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw Error("webp: decoder version mismatch");
  options.color_mode = MODE_RGBA;
  // Decoding stays on the calling thread.
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(
      WebPAnimDecoderNew(&input, &options), WebPAnimDecoderDelete);
  if (!decoder) throw Error("webp: invalid animation");
  WebPAnimInfo info;
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) ||
      !WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp))
    throw Error("webp: invalid animation frame");
  image.allocate(info.canvas_width, info.canvas_height);
  // The frame has canvas_width × canvas_height RGBA pixels, the same size just allocated, so the
  // copy fills the image exactly.
  std::memcpy(image.pixels.get(), frame, image.bytes());
  return image;
}

}  // namespace folvane::images
