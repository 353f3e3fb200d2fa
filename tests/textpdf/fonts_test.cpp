/*
 * Tests the font lookup layer. It covers which font files a style profile tries and in what order,
 * how installed fonts are found through fontconfig, and how loadFont keeps one FontSource per
 * path, including missing and unusable files. Several tests depend on the fonts installed on the
 * machine. Because loadFont's cache lasts for the whole process, each test that writes files uses
 * a fresh directory, so its paths never match an earlier load.
 */
#include "textpdf/fonts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/pdf_fixtures.h"

namespace folvane {
namespace {

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, which the
// fallback check relies on to spot entries that are not real files.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes bytes to path, replacing any old file. The stream is a temporary closed at the end of the
// statement, so the file is complete before the next loadFont reads it.
void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A modifiable copy of the built-in sans font's bytes, so tests can alter its table directory.
std::string dejaVuSans() { return std::string(builtinFont("DejaVuSans.ttf")); }

// The big-endian 16- and 32-bit values of a font's table directory.
std::uint32_t u16(const std::string& b, std::size_t at) {
  // Two bytes read big-endian. At offset 4 of a TrueType file this is the number of entries in the
  // table directory.
  return static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]);
}
// Writes v big-endian over the four bytes starting at at. The string must already be that long,
// since this only assigns.
void putU32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The expected list is built independently. It holds the profile's own system fonts, then the
// shared fallback list, then the built-ins, with a mono or serif built-in for those profiles and
// the built-in sans last for every profile checked.
TEST(CandidateFonts, ProfileFontsThenFallbackThenBuiltIns) {
  const SystemFonts system = systemFontFiles();
  for (const char* profile : {"Sans", "Serif", "Mono", "Other"}) {
    SCOPED_TRACE(profile);
    std::vector<std::string> expected;
    // A profile without its own entry contributes no system fonts. contains guards at(), which
    // throws for absent keys.
    if (system.profiles.contains(profile)) expected = system.profiles.at(profile);
    expected.insert(expected.end(), system.fallback.begin(), system.fallback.end());
    if (std::string(profile) == "Mono") expected.push_back("builtin:DejaVuSansMono.ttf");
    if (std::string(profile) == "Serif") expected.push_back("builtin:DejaVuSerif.ttf");
    expected.push_back("builtin:DejaVuSans.ttf");
    EXPECT_EQ(candidateFonts(profile), expected);
  }
}

TEST(SystemFontFiles, FindsInstalledFamiliesByFontconfig) {
  const SystemFonts system = systemFontFiles();
  ASSERT_FALSE(system.profiles.at("Sans").empty());
  EXPECT_TRUE(system.profiles.at("Sans").front().ends_with("/NotoSans-Regular.ttf"));
  EXPECT_TRUE(system.profiles.at("Mono").back().ends_with("/DejaVuSansMono.ttf"));
  // Families that are not installed add nothing, so every entry is a real file.
  for (const auto& path : system.fallback) EXPECT_FALSE(slurp(path).empty()) << path;
  bool chinese = false;
  // Some fallback entry must be the installed Han collection, which the collection test below also
  // loads by path.
  for (const auto& path : system.fallback) chinese = chinese || path.ends_with("wqy-zenhei.ttc");
  EXPECT_TRUE(chinese);
}

// The builtin: prefix loads fonts shipped inside the program, so these pass whatever is installed.
// has() reports coverage per code point, and these fonts cover ASCII but no Han or private-use
// characters.
TEST(LoadFont, BuiltInFontsAreUsable) {
  for (const char* name : {"DejaVuSans.ttf", "DejaVuSansMono.ttf", "DejaVuSerif.ttf"}) {
    const FontSource* font = loadFont(std::string("builtin:") + name);
    ASSERT_TRUE(font->ok) << name << ": " << font->missing;
    EXPECT_TRUE(font->loaded);
    EXPECT_TRUE(font->missing.empty());
    EXPECT_TRUE(has(*font, U'?'));
    EXPECT_TRUE(has(*font, U'a'));
    EXPECT_FALSE(has(*font, 0x4E2D)) << "DejaVu has no Han";
    EXPECT_FALSE(has(*font, 0xE000)) << "private use";
  }
  // An unknown built-in name and a differently cased prefix both give an unusable source rather
  // than an exception.
  EXPECT_FALSE(loadFont("builtin:Nothing.ttf")->ok);
  EXPECT_FALSE(loadFont("BUILTIN:DejaVuSans.ttf")->ok) << "the prefix is case-sensitive";
}

// Neither file exists, yet each gets a source and a name. Names are f followed by a counter, and
// other tests have already loaded fonts, so only the step of one between consecutive requests is
// checked. A repeated path returns the very same pointer.
TEST(LoadFont, SamePathGivesOneSourceAndNamesFollowTheOrderOfRequests) {
  const std::string dir = testing_pdf::freshDir("fontnames");
  const FontSource* first = loadFont(dir + "/a.ttf");
  const FontSource* second = loadFont(dir + "/b.ttf");
  EXPECT_EQ(loadFont(dir + "/a.ttf"), first);
  ASSERT_TRUE(first->name.starts_with("f"));
  EXPECT_EQ(second->name, "f" + std::to_string(std::stoi(first->name.substr(1)) + 1));
  EXPECT_EQ(first->path, dir + "/a.ttf");
}

TEST(LoadFont, MissingFileIsRememberedAsUnusable) {
  const std::string dir = testing_pdf::freshDir("fontmissing");
  const std::string path = dir + "/late.ttf";
  const FontSource* font = loadFont(path);
  EXPECT_FALSE(font->ok);
  EXPECT_FALSE(font->loaded);
  EXPECT_NE(font->missing.find("No such file"), std::string::npos) << font->missing;
  EXPECT_FALSE(has(*font, U'a'));
  // Installed later, it stays unusable until the program restarts.
  spit(path, dejaVuSans());
  // The cache keeps the failed result, so the font file written just above is not read.
  EXPECT_FALSE(loadFont(path)->ok);
}

TEST(LoadFont, UnusableFilesSayWhy) {
  const std::string dir = testing_pdf::freshDir("fontbad");
  std::string cff = dejaVuSans();
  // Rename "glyf" in the table directory, as a PostScript-outline font has none.
  for (std::uint32_t i = 0; i < u16(cff, 4); ++i) {
    // Directory entries are 16 bytes each from offset 12, tag first, so renaming the tag leaves
    // every offset intact.
    if (cff.compare(12 + 16 * i, 4, "glyf") == 0) cff.replace(12 + 16 * i, 4, "CFF ");
  }
  // The header and full table directory, followed by 64 bytes of 0xFF in place of the real table
  // data. The font is damaged in its tables rather than its header, and any reason is accepted.
  std::string garbage = dejaVuSans().substr(0, 12 + 16 * u16(dejaVuSans(), 4));
  garbage += std::string(64, '\xFF');
  struct Case {
    const char* file;
    std::string bytes;
    std::string missing;  // empty: any reason
  };
  const Case cases[] = {
      {"cff.otf", cff, "not a TrueType-outline font"},
      {"tiny.ttf", "abc", "not a TrueType-outline font"},
      {"empty.ttf", "", "not a TrueType-outline font"},
      {"broken.ttc", std::string("ttcf\0\1\0\0", 8), "bad font collection"},
      {"garbage.ttf", garbage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    spit(dir + "/" + c.file, c.bytes);
    const FontSource* font = loadFont(dir + "/" + c.file);
    EXPECT_FALSE(font->ok);
    EXPECT_FALSE(font->missing.empty());
    if (!c.missing.empty()) {
      EXPECT_EQ(font->missing, c.missing);
    }
    EXPECT_FALSE(has(*font, U'a'));
  }
}

TEST(LoadFont, CollectionsGiveTheirFirstFace) {
  // DejaVu Sans wrapped as the only face of a collection: table offsets
  // count from the start of the collection, 16 bytes further on.
  std::string font = dejaVuSans();
  for (std::uint32_t i = 0; i < u16(font, 4); ++i) {
    // Byte 8 of each directory entry is the table's 32-bit offset, which is raised by 16 for the
    // collection header placed in front below.
    const std::size_t at = 12 + 16 * i + 8;
    putU32(font, at,
           (static_cast<unsigned char>(font[at]) << 24 |
            static_cast<unsigned char>(font[at + 1]) << 16 | u16(font, at + 2)) +
               16);
  }
  // A 16-byte collection header that declares one face at offset 16, so the shifted font starts
  // right after it.
  std::string collection = std::string("ttcf\0\1\0\0\0\0\0\1\0\0\0\x10", 16) + font;
  const std::string dir = testing_pdf::freshDir("fontttc");
  spit(dir + "/wrapped.ttc", collection);
  const FontSource* wrapped = loadFont(dir + "/wrapped.ttc");
  ASSERT_TRUE(wrapped->ok) << wrapped->missing;
  EXPECT_TRUE(has(*wrapped, U'a'));

  // Loads an installed collection by absolute path, so this test needs that file on the machine.
  const FontSource* chinese = loadFont("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc");
  ASSERT_TRUE(chinese->ok) << chinese->missing;
  EXPECT_TRUE(has(*chinese, 0x4E2D));
}

}  // namespace
}  // namespace folvane
