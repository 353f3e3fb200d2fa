// The Images to PDF tool's route, and the check every image passes first.
#pragma once

#include <string>

#include "core/http.h"
#include "images/pdfimport.h"

namespace folvane {

// Images with more pixels than this are refused before decoding.
constexpr double pixelLimit = 200000000.0;

void handleImagesToPDF(Reply& reply, const Request& request);

// Reads only the header of the saved image: refuses what no decoder reads
// and images over the pixel limit; returns JPEG and PNG files as they are
// and converts every other format to a PNG file beside the saved copy
// ("<saved path>.converted.png", first frame, transparency kept). The
// result carries the header's orientation. Throws folvane::Error with the
// user's message.
images::PreparedImage prepareImage(const std::string& savedPath, const std::string& uploadName);

}  // namespace folvane
