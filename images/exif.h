// The orientation tag of EXIF data and what it asks of a drawing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace folvane::images {

// How the stored pixels are turned for display, as EXIF and TIFF number it:
// 1 as stored, 2 mirrored, 3 turned half way, 4 flipped, 5 to 8 turned a
// quarter (5 and 7 also mirrored). Anything outside 1 to 8 counts as 1.
int validOrientation(long value);

// The orientation in TIFF-structured EXIF data ("II*\0" or "MM\0*" first),
// or 1 when the data holds none or can't be read.
int exifOrientation(const std::uint8_t* data, size_t size);

// The same for an EXIF block that may begin with "Exif\0\0" (as in JPEG's
// APP1 segment and in some WebP and PNG files).
int exifBlockOrientation(const std::uint8_t* data, size_t size);

// Orientations 5 to 8 swap width and height.
inline bool swapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace folvane::images
