#include "textpdf/fonts.h"

#include <hb.h>

#include <mutex>
#include <unordered_map>

#include "core/error.h"
#include "files/fileio.h"
#include "textpdf/sfnt.h"
#include "textpdf/ttc.h"
#include "textpdf/writer.h"

namespace folvane {
namespace {

constexpr std::string_view builtinPrefix = "builtin:";

struct FontCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<FontSource>> sources;
};

// Fonts stay loaded for the life of the process, also while other threads
// are still drawing at exit, so the cache is never destroyed.
FontCache& fontCache() {
  static auto* cache = new FontCache;
  return *cache;
}

// The writer probe on bytes that the probe's font face may keep using.
bool writerAcceptsShared(std::shared_ptr<const std::string> bytes) {
  try {
    std::string error;
    _cairo_font_face* face = writerFace(std::move(bytes), error);
    if (face == nullptr) return false;
    PdfDocument probe = PdfDocument::scratch();
    probe.addPage();
    probe.selectFont(face, 10);
    releaseFace(face);
    if (probe.failed()) return false;
    probe.measure("a");
    return !probe.failed();
  } catch (...) {
    // Whatever goes wrong in the writer, the font is just not usable.
    return false;
  }
}

// The table directory names both "glyf" and "loca"; the scan stops at the
// first entry that runs past the end.
bool hasTrueTypeOutlines(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  const std::uint64_t tables = readU16(bytes, 4);
  bool glyf = false;
  bool loca = false;
  for (std::uint64_t i = 0; i < tables; ++i) {
    const std::uint64_t entry = 12 + 16 * i;
    if (entry + 16 > bytes.size()) break;
    const std::string_view tag = bytes.substr(entry, 4);
    glyf = glyf || tag == "glyf";
    loca = loca || tag == "loca";
  }
  return glyf && loca;
}

// Fills `source` from its path; any failure leaves the reason in `missing`.
void load(FontSource& source) {
  std::string bytes;
  try {
    if (source.path.starts_with(builtinPrefix)) {
      const std::string name = source.path.substr(builtinPrefix.size());
      const std::string_view builtin = builtinFont(name);
      if (builtin.empty()) throw Error("no built-in font " + quote(name));
      bytes.assign(builtin);
    } else {
      bytes = readWholeFile(source.path);
    }
    if (bytes.size() >= 4 && bytes.starts_with("ttcf")) bytes = extractTTC(bytes, 0);
  } catch (const std::exception& e) {
    source.missing = e.what();
    return;
  }
  if (!hasTrueTypeOutlines(bytes)) {
    source.missing = "not a TrueType-outline font";
    return;
  }

  auto data = std::make_shared<const std::string>(std::move(bytes));
  std::string error;
  _cairo_font_face* cairoFace = writerFace(data, error);
  if (cairoFace == nullptr) {
    source.missing = error;
    return;
  }
  if (!writerAcceptsShared(data)) {
    releaseFace(cairoFace);
    source.missing = "font not supported by the PDF writer";
    return;
  }
  // HarfBuzz reads the bytes in place; `data` outlives the font.
  hb_blob_t* blob = hb_blob_create(data->data(), static_cast<unsigned>(data->size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_blob_destroy(blob);
  source.unitsPerEm = hb_face_get_upem(face);
  hb_font_t* font = hb_font_create(face);
  hb_face_destroy(face);
  hb_font_make_immutable(font);

  source.data = std::move(data);
  source.face = font;
  source.cairoFace = cairoFace;
  source.loaded = true;
  source.ok = true;
}

}  // namespace

std::vector<std::string> candidateFonts(const std::string& profile) {
  SystemFonts system = systemFontFiles();
  std::vector<std::string> paths;
  if (auto own = system.profiles.find(profile); own != system.profiles.end()) {
    paths = own->second;
  }
  paths.insert(paths.end(), system.fallback.begin(), system.fallback.end());
  if (profile == "Mono") paths.push_back("builtin:DejaVuSansMono.ttf");
  if (profile == "Serif") paths.push_back("builtin:DejaVuSerif.ttf");
  paths.push_back("builtin:DejaVuSans.ttf");
  return paths;
}

const FontSource* loadFont(const std::string& path) {
  FontCache& cache = fontCache();
  std::lock_guard lock(cache.mutex);
  if (auto hit = cache.sources.find(path); hit != cache.sources.end()) return hit->second.get();
  auto source = std::make_unique<FontSource>();
  source->name = "f" + std::to_string(cache.sources.size());
  source->path = path;
  // Stored before loading, so a failure is remembered and never retried.
  FontSource* stored = cache.sources.emplace(path, std::move(source)).first->second.get();
  try {
    load(*stored);
  } catch (const std::exception& e) {
    // Out of memory and the like: the font is unusable, the request goes on.
    stored->missing = e.what();
  }
  return stored;
}

bool writerAccepts(const std::string& bytes) {
  try {
    return writerAcceptsShared(std::make_shared<const std::string>(bytes));
  } catch (...) {
    return false;
  }
}

bool has(const FontSource& font, char32_t c) { return font.ok && glyphOf(font, c) != 0; }

std::uint32_t glyphOf(const FontSource& font, char32_t c) {
  hb_codepoint_t glyph = 0;
  if (!hb_font_get_nominal_glyph(font.face, c, &glyph)) return 0;
  return glyph;
}

int advanceOf(const FontSource& font, std::uint32_t glyph) {
  // A font without a valid em size has no sensible widths; treat them as 0.
  if (font.unitsPerEm == 0) return 0;
  const std::int64_t advance = hb_font_get_glyph_h_advance(font.face, glyph);
  const std::int64_t em = font.unitsPerEm;
  return static_cast<int>((advance * 1000 + (advance >= 0 ? em / 2 : -em / 2)) / em);
}

}  // namespace folvane
