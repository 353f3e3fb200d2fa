#include "textpdf/render.h"

#include "core/error.h"

namespace folvane {

int renderTextPDF(const std::string&, const std::string&, const std::string&, const std::string&,
                  double) {
  throw Error("The text renderer is not built yet.");
}

}  // namespace folvane
