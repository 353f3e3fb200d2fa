/*
 * Identifies an image format from its first 16 bytes, then rewinds and hands the file to that
 * format's header reader for width, height and orientation. sniff compares fixed signatures only,
 * so the file's name plays no part. fromSize turns each reader's optional result into an
 * ImageHeader and leaves an empty result empty.
 */
#include "images/header.h"

#include <cstring>

#include "images/codec.h"

namespace folvane::images {

namespace {
std::optional<ImageFormat> sniff(const std::uint8_t* head, size_t size) {
  // starts compares only when enough bytes were read to cover the offset plus the signature, so a
  // file shorter than 16 bytes simply fails to match.
  auto starts = [&](const char* magic, size_t length, size_t at = 0) {
    return size >= at + length && std::memcmp(head + at, magic, length) == 0;
  };
  if (starts("\xff\xd8\xff", 3)) return ImageFormat::jpeg;
  if (starts("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::png;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return ImageFormat::gif;
  if (starts("BM", 2)) return ImageFormat::bmp;
  // Four TIFF signatures are accepted, one for each byte order and variant.
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
    return ImageFormat::tiff;
  // WEBP needs a container tag at the start and a second tag at offset 8, so the first 15 bytes
  // must all be present.
  if (starts("RIFF", 4) && starts("WEBPVP8", 7, 8)) return ImageFormat::webp;
  return std::nullopt;
}

template <class Header>
std::optional<ImageHeader> fromSize(ImageFormat format, const std::optional<Header>& size) {
  if (!size) return std::nullopt;
  return ImageHeader{format, size->width, size->height, size->orientation};
}
}  // namespace

std::optional<ImageHeader> readHeader(const std::string& path) {
  File file = openForReading(path);
  std::uint8_t head[16];
  size_t got = std::fread(head, 1, sizeof head, file.get());
  std::optional<ImageFormat> format = sniff(head, got);
  if (!format) return std::nullopt;
  // The readers start from byte 0, not after the 16 sniffed bytes. The TIFF reader opens the path
  // itself.
  std::rewind(file.get());
  switch (*format) {
    case ImageFormat::jpeg:
      return fromSize(*format, readJpegHeader(file.get()));
    case ImageFormat::png:
      return fromSize(*format, readPngHeader(file.get()));
    case ImageFormat::gif:
      return fromSize(*format, readGifHeader(file.get()));
    case ImageFormat::bmp:
      return fromSize(*format, readBmpHeader(file.get()));
    case ImageFormat::tiff:
      return fromSize(*format, readTiffHeader(path));
    case ImageFormat::webp:
      return fromSize(*format, readWebpHeader(file.get()));
  }
  // Reached only by a format value outside the six enumerators.
  return std::nullopt;
}

}  // namespace folvane::images
