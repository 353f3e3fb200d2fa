/*
 * Finds the embedded font whose name matches exactly and returns a view of its bytes, or an empty
 * view.
 */
#include "builtin_fonts.inc"

#include "textpdf/fonts.h"

namespace folvane {

std::string_view builtinFont(std::string_view name) {
  for (const EmbeddedFile& font : builtin_fonts) {
    if (name == font.name) {
      return {reinterpret_cast<const char*>(font.begin),
              static_cast<std::size_t>(font.end - font.begin)};
    }
  }
  return {};
}

}  // namespace folvane
