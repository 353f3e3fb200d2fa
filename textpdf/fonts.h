// The candidate fonts of the text renderer: which files to try for a font
// profile, loading each once per process, and glyph coverage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct hb_font_t;
struct _cairo_font_face;

namespace folvane {

// One candidate font, shared by every document in the process and never
// changed after loadFont has returned it.
struct FontSource {
  std::string name;  // "f0", "f1", ... in the order paths were first asked for
  std::string path;  // a file path, or "builtin:" and a built-in file's name
  bool loaded = false;
  bool ok = false;                          // usable: only then are the fields below set
  std::shared_ptr<const std::string> data;  // the font file (one face of a collection)
  hb_font_t* face = nullptr;                // glyph look-ups, safe for concurrent callers
  unsigned unitsPerEm = 0;                  // for advances in thousandths of the size
  _cairo_font_face* cairoFace = nullptr;    // what the writer draws with
  std::string missing;                      // why the font is not usable
};

struct SystemFonts {
  std::map<std::string, std::vector<std::string>> profiles;  // "Sans", "Serif", "Mono"
  std::vector<std::string> fallback;
};

// The installed fonts for each profile and the common fallback list, as
// full paths, looked up afresh on every call. Platform-specific.
SystemFonts systemFontFiles();

// A document's candidate paths for `profile`, in order: the profile's own
// fonts, the common fallback, then the built-in DejaVu fonts, DejaVu Sans
// always last.
std::vector<std::string> candidateFonts(const std::string& profile);

// The source for a candidate path, loaded on its first request in the
// process (failures included: an unusable font is never retried). Never
// null. Safe for concurrent callers; loads run one at a time.
const FontSource* loadFont(const std::string& path);

// Whether the PDF writer can register and draw with the font `bytes`.
bool writerAccepts(const std::string& bytes);

// Whether a usable `font` maps `c` to a glyph other than 0. Takes no lock.
bool has(const FontSource& font, char32_t c);

// The glyph of `c` in a usable font (0 when it has none).
std::uint32_t glyphOf(const FontSource& font, char32_t c);

// A glyph's advance in thousandths of the font size, rounded.
int advanceOf(const FontSource& font, std::uint32_t glyph);

// The bytes of a font file carried inside the program ("DejaVuSans.ttf"),
// or empty when there is none of that name.
std::string_view builtinFont(std::string_view name);

}  // namespace folvane
