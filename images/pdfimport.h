// Building a PDF of one page per image on QPDF.
#pragma once

#include <string>
#include <vector>

#include "core/deadline.h"

namespace folvane::images {

// A JPEG or PNG file ready for a page, with the name it came under (for
// messages) and how it is turned for display.
struct PreparedImage {
  std::string path;
  std::string name;
  int orientation = 1;
};

// "fit": each page is the upright image's size, one point per pixel.
// A4 and Letter: portrait pages with the upright image at the largest size
// within 0.92 of the page's width and height, centred.
enum class PageForm { fit, a4, letter };

// Writes `output` with one page per image, in order. JPEG data is embedded
// byte for byte; PNG data is carried over compressed as it is where a PDF
// can hold it, and otherwise decoded and stored without loss (alpha as a
// soft mask). Files of decoded data go into `scratch`. Throws
// folvane::Error (naming the image) for a file it can't use, and the
// deadline's error once it has ended.
void importImages(const std::vector<PreparedImage>& images, const std::string& output,
                  PageForm form, const std::string& scratch, const Deadline& deadline);

}  // namespace folvane::images
