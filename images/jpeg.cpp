/*
 * Reads a JPEG's header through libjpeg without decoding pixels. It gets the size, component
 * count, whether an Adobe marker was seen, the EXIF orientation from APP1 and an ICC profile
 * rebuilt from APP2 pieces. libjpeg reports fatal errors through error_exit, which here longjmps
 * back into readJpeg. That frees the decompressor and reports failure instead of ending the
 * process. readJpegHeader also rejects a zero width or height.
 */
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "images/codec.h"
#include "images/exif.h"

namespace folvane::images {

namespace {
// manager must stay the first member. libjpeg hands back only the jpeg_error_mgr pointer, and
// jpegFail casts it to the whole struct to reach the jump buffer.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpegFail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
// Warnings and trace messages are dropped instead of printed.
void jpegQuiet(j_common_ptr, int) {}

int jpegOrientation(jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    // Only APP1 segments that start with the six-byte Exif tag are read. Without one the
    // orientation is 1, upright.
    if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 6) continue;
    if (std::memcmp(marker->data, "Exif\0\0", 6) == 0)
      return exifOrientation(marker->data + 6, marker->data_length - 6);
  }
  return 1;
}

// A profile too large for APP2 segments is cut into numbered pieces
// ("ICC_PROFILE\0", piece number from 1, piece count); empty unless every
// piece is there exactly once.
std::string jpegProfile(jpeg_decompress_struct& info) {
  static const char tag[] = "ICC_PROFILE";
  std::vector<std::string> pieces;
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    // 14 bytes covers the 12-byte tag with its terminator, the piece number and the piece count.
    if (marker->marker != JPEG_APP0 + 2 || marker->data_length < 14) continue;
    if (std::memcmp(marker->data, tag, sizeof tag) != 0) continue;
    unsigned piece = marker->data[12], count = marker->data[13];
    // The first piece sets the expected count. A later piece with another count, a number outside
    // 1..count, or a repeat gives no profile; with count 3, the pieces 1, 3, 1 fail on the second
    // 1.
    if (pieces.empty()) pieces.resize(count);
    if (count != pieces.size() || piece < 1 || piece > count || !pieces[piece - 1].empty())
      return {};
    pieces[piece - 1].assign(reinterpret_cast<const char*>(marker->data + 14),
                             marker->data_length - 14);
  }
  std::string profile;
  for (const std::string& piece : pieces) {
    // A piece that never appeared leaves an empty slot, which also gives no profile.
    if (piece.empty()) return {};
    profile += piece;
  }
  return profile;
}

// Kept free of objects with destructors: a failure inside libjpeg jumps
// back to the setjmp below.
bool readJpeg(std::FILE* file, JpegHeader& header) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegFail;
  errors.manager.emit_message = jpegQuiet;
  // setjmp returns non-zero only when jpegFail jumps back here after a libjpeg error.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  // Markers must be requested before jpeg_read_header or they are not kept for jpegOrientation and
  // jpegProfile. 0xffff keeps each segment whole.
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&info, TRUE);
  header.width = info.image_width;
  header.height = info.image_height;
  header.components = info.num_components;
  header.adobe = info.saw_Adobe_marker;
  header.orientation = jpegOrientation(info);
  header.icc = jpegProfile(info);
  jpeg_destroy_decompress(&info);
  return true;
}
}  // namespace

std::optional<JpegHeader> readJpegHeader(std::FILE* file) {
  JpegHeader header;
  // A header that parses but declares a zero side is treated as unreadable.
  if (!readJpeg(file, header) || header.width == 0 || header.height == 0) return std::nullopt;
  return header;
}

}  // namespace folvane::images
