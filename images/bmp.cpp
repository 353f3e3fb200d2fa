/*
 * Reads BMP files with stb_image's BMP decoder, compiled privately into this file and fed from a
 * stdio FILE through read, skip and end-of-file callbacks. readBmpHeader asks stb only for the
 * size. decodeBmp requests four channels, so the result is RGBA whatever the stored format, and it
 * hands stb's buffer directly to Rgba.
 */
#include <cstdio>

#include "core/error.h"
#include "images/codec.h"

// Only the BMP reader of stb_image, kept private to this file.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_FAILURE_USERMSG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace folvane::images {

namespace {
int readCallback(void* user, char* out, int size) {
  return static_cast<int>(
      std::fread(out, 1, static_cast<size_t>(size), static_cast<std::FILE*>(user)));
}
void skipCallback(void* user, int bytes) {
  // Skips are relative to the FILE's current position, which the reads advance.
  std::fseek(static_cast<std::FILE*>(user), bytes, SEEK_CUR);
}
int eofCallback(void* user) { return std::feof(static_cast<std::FILE*>(user)); }

const stbi_io_callbacks callbacks = {readCallback, skipCallback, eofCallback};
}  // namespace

std::optional<HeaderSize> readBmpHeader(std::FILE* file) {
  int width = 0, height = 0, channels = 0;
  // Consumes bytes from the FILE's current position through the callbacks. A zero return means stb
  // could not recognise or parse a BMP header.
  if (stbi_info_from_callbacks(&callbacks, file, &width, &height, &channels) == 0)
    return std::nullopt;
  if (width <= 0 || height <= 0) return std::nullopt;
  HeaderSize size;
  size.width = static_cast<std::uint32_t>(width);
  size.height = static_cast<std::uint32_t>(height);
  return size;
}

Rgba decodeBmp(std::FILE* file) {
  int width = 0, height = 0, channels = 0;
  // The final 4 forces RGBA output; `channels` only receives the stored count and is not used
  // further.
  stbi_uc* pixels = stbi_load_from_callbacks(&callbacks, file, &width, &height, &channels, 4);
  // With STBI_FAILURE_USERMSG set, the reason is stb's user-facing wording.
  if (pixels == nullptr) throw Error(std::string("bmp: ") + stbi_failure_reason());
  // stb_image allocates with malloc, as Rgba's pixels are.
  Rgba image;
  image.pixels.reset(pixels);
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  return image;
}

}  // namespace folvane::images
