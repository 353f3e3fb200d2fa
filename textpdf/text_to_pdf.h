// The Text to PDF route.
#pragma once

#include "core/http.h"

namespace folvane {

// Converts each uploaded text file to an A4 PDF, through the print engine
// when its script needs shaping and a browser is installed, else with the
// built-in renderer, and publishes them all or none.
void handleTextToPDF(Reply& reply, const Request& request);

}  // namespace folvane
