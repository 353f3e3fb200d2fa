#include "textpdf/fonts.h"

#include <fontconfig/fontconfig.h>
#include <strings.h>

#include <memory>
#include <mutex>

namespace folvane {
namespace {

struct PatternDeleter {
  void operator()(FcPattern* pattern) const noexcept { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

bool hasFamily(FcPattern* font, const char* family) {
  FcChar8* name = nullptr;
  for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    if (strcasecmp(reinterpret_cast<const char*>(name), family) == 0) return true;
  }
  return false;
}

// The file of the family's regular style, or nothing when the family is not
// installed: fontconfig always answers with some font, so the family of its
// answer is checked.
void appendFamily(std::vector<std::string>& paths, const char* family) {
  Pattern pattern(FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family, FC_WEIGHT, FcTypeInteger,
                                 FC_WEIGHT_REGULAR, FC_SLANT, FcTypeInteger, FC_SLANT_ROMAN,
                                 FC_WIDTH, FcTypeInteger, FC_WIDTH_NORMAL, nullptr));
  if (!pattern) return;
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern font(FcFontMatch(nullptr, pattern.get(), &result));
  if (!font || !hasFamily(font.get(), family)) return;
  FcChar8* file = nullptr;
  if (FcPatternGetString(font.get(), FC_FILE, 0, &file) != FcResultMatch) return;
  paths.emplace_back(reinterpret_cast<const char*>(file));
}

std::vector<std::string> filesOf(std::initializer_list<const char*> families) {
  std::vector<std::string> paths;
  for (const char* family : families) appendFamily(paths, family);
  return paths;
}

}  // namespace

SystemFonts systemFontFiles() {
  // fontconfig sets itself up on first use with atomics of its own; doing
  // that once here orders it before the look-ups of concurrent requests.
  static std::once_flag setUp;
  std::call_once(setUp, [] {
    FcInit();
    FcConfigDestroy(FcConfigReference(nullptr));  // makes its configuration lock
  });
  SystemFonts fonts;
  fonts.profiles["Sans"] = filesOf({"Noto Sans", "Liberation Sans", "DejaVu Sans"});
  fonts.profiles["Serif"] = filesOf({"Noto Serif", "Liberation Serif", "DejaVu Serif"});
  fonts.profiles["Mono"] = filesOf({"Noto Sans Mono", "Liberation Mono", "DejaVu Sans Mono"});
  fonts.fallback = filesOf({"Noto Sans", "DejaVu Sans", "Noto Sans Hebrew", "Noto Sans Arabic",
                            "Noto Naskh Arabic", "Noto Sans Devanagari", "Noto Sans Thai",
                            "WenQuanYi Zen Hei", "Droid Sans Fallback", "AR PL UMing CN",
                            "Noto Sans Symbols", "Noto Sans Symbols2", "DejaVu Sans Mono"});
  return fonts;
}

}  // namespace folvane
