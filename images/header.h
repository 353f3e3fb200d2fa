// Telling an image's format and size from its first bytes and header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace folvane::images {

enum class ImageFormat { jpeg, png, gif, bmp, tiff, webp };

struct ImageHeader {
  ImageFormat format = ImageFormat::jpeg;
  std::uint32_t width = 0;  // as stored, before any turn
  std::uint32_t height = 0;
  int orientation = 1;  // 1 to 8, see images/exif.h
};

// Recognises the format by content, never by name, and reads only the
// header (no pixel data is decoded). Empty when no decoder accepts the
// header. Throws folvane::Error "open PATH: reason" when the file can't be
// opened.
std::optional<ImageHeader> readHeader(const std::string& path);

}  // namespace folvane::images
