/*
 * Finds the EXIF orientation tag by walking only the first IFD of TIFF-structured data. A small
 * bounds-checked reader decodes 16- and 32-bit values in the byte order the header names.
 */
#include "images/exif.h"

#include <cstring>

namespace folvane::images {

int validOrientation(long value) { return value >= 1 && value <= 8 ? static_cast<int>(value) : 1; }

namespace {
struct TiffReader {
  const std::uint8_t* data;
  size_t size;
  bool little;

  // Checks at <= size first so that size - at cannot wrap around.
  bool has(size_t at, size_t bytes) const { return at <= size && bytes <= size - at; }
  std::uint32_t u16(size_t at) const {
    return little ? data[at] | data[at + 1] << 8 : data[at] << 8 | data[at + 1];
  }
  std::uint32_t u32(size_t at) const {
    return little ? static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16)
                  : static_cast<std::uint32_t>(u16(at) << 16 | u16(at + 2));
  }
};
}  // namespace

int exifOrientation(const std::uint8_t* data, size_t size) {
  if (size < 8) return 1;
  TiffReader tiff{data, size, false};
  if (std::memcmp(data, "II*\0", 4) == 0) {
    tiff.little = true;
  } else if (std::memcmp(data, "MM\0*", 4) != 0) {
    return 1;
  }
  // Bytes 4 to 7 hold the offset of the first IFD from the start of the data.
  size_t ifd = tiff.u32(4);
  if (!tiff.has(ifd, 2)) return 1;
  std::uint32_t entries = tiff.u16(ifd);
  for (std::uint32_t i = 0; i < entries; ++i) {
    // Entries are 12 bytes each and follow a 2-byte count. Example: an IFD at 8 has entry 0 at 10
    // and entry 1 at 22.
    size_t entry = ifd + 2 + 12 * static_cast<size_t>(i);
    if (!tiff.has(entry, 12)) return 1;
    if (tiff.u16(entry) != 0x0112) continue;
    // A SHORT (type 3) is the only form the tag takes; its value sits in
    // the entry itself.
    if (tiff.u16(entry + 2) != 3 || tiff.u32(entry + 4) < 1) return 1;
    // A SHORT's value occupies the first two bytes of the 4-byte value field, which u16 reads in
    // either byte order.
    return validOrientation(tiff.u16(entry + 8));
  }
  return 1;
}

int exifBlockOrientation(const std::uint8_t* data, size_t size) {
  // Drops the 6-byte prefix so the TIFF header check sees "II" or "MM" at offset 0.
  if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0)
    return exifOrientation(data + 6, size - 6);
  return exifOrientation(data, size);
}

}  // namespace folvane::images
