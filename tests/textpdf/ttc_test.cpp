/*
 * Tests extractTTC, which takes a font collection and a face index and returns that face as a
 * standalone font. The output is the face's 12-byte offset table, a rewritten table directory and
 * each table's data, copied in directory order at offsets aligned to 4 bytes with zero padding.
 * The collection helper builds small collections by hand. The error tests change single fields of
 * a good one to reach each check, and the messages are matched exactly.
 */
#include "textpdf/ttc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace folvane {
namespace {

// Writes a big-endian 16-bit value, growing the string with zeros first when it is too short, so
// fields can be written past the current end.
void putU16(std::string& bytes, std::size_t at, std::uint32_t value) {
  if (bytes.size() < at + 2) bytes.resize(at + 2, '\0');
  bytes[at] = static_cast<char>(value >> 8);
  bytes[at + 1] = static_cast<char>(value);
}

// A big-endian 32-bit value written as two 16-bit halves, high half first.
void putU32(std::string& bytes, std::size_t at, std::uint32_t value) {
  putU16(bytes, at, value >> 16);
  putU16(bytes, at + 2, value & 0xFFFF);
}

// Reads four bytes big-endian. The bytes at at to at + 3 must exist.
std::uint32_t getU32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct Table {
  std::string tag;
  std::string body;
};

// A collection of one face whose tables follow its directory unaligned, with
// a marker byte between them, so the output must realign them. Face 1 is
// a second offset slot pointing at the same face.
std::string collection(const std::vector<Table>& tables) {
  std::string bytes = "ttcf";
  putU32(bytes, 4, 0x00010000);
  putU32(bytes, 8, 2);
  // Layout: the 12-byte collection header with two face offsets at 12 and 16, both pointing at 20.
  // The offset table follows from 20 to 31, then the directory from 32 at 16 bytes per table.
  const std::uint32_t face = 20;
  putU32(bytes, 12, face);
  putU32(bytes, 16, face);
  putU32(bytes, face, 0x00010000);
  putU16(bytes, face + 4, static_cast<std::uint32_t>(tables.size()));
  putU16(bytes, face + 6, 0x1234);  // search range etc. are copied as they are
  putU16(bytes, face + 8, 0x5678);
  putU16(bytes, face + 10, 0x9ABC);
  std::size_t data = face + 12 + 16 * tables.size();
  bytes.resize(data, '\0');
  for (std::size_t i = 0; i < tables.size(); ++i) {
    bytes += '\x7F';  // never copied
    const std::size_t entry = face + 12 + 16 * i;
    bytes.replace(entry, 4, tables[i].tag);
    // Checksums get a distinct value per index so the test can confirm they are copied unchanged.
    putU32(bytes, entry + 4, 0xC0DE0000 + static_cast<std::uint32_t>(i));
    // The offset is the string's size after the marker byte, so every body starts off its natural
    // alignment.
    putU32(bytes, entry + 8, static_cast<std::uint32_t>(bytes.size()));
    putU32(bytes, entry + 12, static_cast<std::uint32_t>(tables[i].body.size()));
    bytes += tables[i].body;
  }
  return bytes;
}

// Uses face 1, the second slot, to show the index selects an offset slot. The directory ends at 12
// + 16 × 4 = 76, where cmap starts. Its 5 bytes end at 81, so glyf is placed at 84. The empty glyf
// leaves head at 84, and head's 8 bytes put loca at 92, so the file ends at 95.
TEST(ExtractTTC, BuildsAStandaloneFontWithAlignedTables) {
  const std::vector<Table> tables = {
      {"cmap", "12345"}, {"glyf", ""}, {"head", "abcdefgh"}, {"loca", "xyz"}};
  const std::string source = collection(tables);
  const std::string font = extractTTC(source, 1);

  // The output's offset table is the 12 bytes at the face's offset 20 in the source, including the
  // copied search fields.
  EXPECT_EQ(font.substr(0, 12), source.substr(20, 12));
  std::size_t expectedEnd = 12 + 16 * tables.size();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(tables[i].tag);
    const std::size_t entry = 12 + 16 * i;
    const std::uint32_t offset = getU32(font, entry + 8);
    EXPECT_EQ(font.substr(entry, 4), tables[i].tag);
    EXPECT_EQ(getU32(font, entry + 4), 0xC0DE0000 + i);
    EXPECT_EQ(offset % 4, 0u);
    EXPECT_EQ(offset, (expectedEnd + 3) / 4 * 4);
    EXPECT_EQ(getU32(font, entry + 12), tables[i].body.size());
    EXPECT_EQ(font.substr(offset, tables[i].body.size()), tables[i].body);
    // What was inserted to align the table is zeros.
    EXPECT_EQ(font.substr(expectedEnd, offset - expectedEnd),
              std::string(offset - expectedEnd, '\0'));
    expectedEnd = offset + tables[i].body.size();
  }
  EXPECT_EQ(font.size(), expectedEnd) << "nothing follows the last table";
  // cmap (5 bytes) is followed by three zeros before the empty glyf table.
  EXPECT_EQ(getU32(font, 12 + 16 + 8), 12 + 16 * 4 + 8u);
}

// With no tables, the output is only the 12-byte offset table.
TEST(ExtractTTC, FaceWithoutTablesIsItsOffsetTable) {
  const std::string source = collection({});
  EXPECT_EQ(extractTTC(source, 0), source.substr(20, 12));
}

// The only table ends exactly at the end of the source. In the output it sits at 28, after the
// 12-byte offset table and one 16-byte directory entry.
TEST(ExtractTTC, TableEndingAtTheEndOfTheFileIsAccepted) {
  const std::string source = collection({{"glyf", "1234567"}});
  EXPECT_EQ(extractTTC(source, 0).substr(28, 7), "1234567");
}

// Returns the Error message, or "no error" when extractTTC succeeds, so each case compares one
// string.
std::string errorOf(const std::string& bytes, std::uint32_t index) {
  try {
    extractTTC(bytes, index);
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

TEST(ExtractTTC, RefusesDamagedCollections) {
  const std::string good = collection({{"glyf", "1234"}, {"loca", "56"}});
  auto with = [&](auto change) {
    std::string bytes = good;
    change(bytes);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t index;
    const char* error;
  };
  // Field positions in the good collection: the face count is at 8, face offsets at 12 and 16, the
  // table count at 24, and the first directory entry at 32 with its offset at 40 and length at 44.
  // The huge count with index 0xFFFFFFFE, and an offset and length whose sum passes 32 bits, must
  // be refused with the listed messages.
  const Case cases[] = {
      {"shorter than a header", good.substr(0, 15), 0, "bad font collection"},
      {"no faces", with([](std::string& b) { putU32(b, 8, 0); }), 0, "font index out of range"},
      {"index past the faces", good, 2, "font index out of range"},
      {"slot past the end", with([](std::string& b) { putU32(b, 8, 1000); }), 999,
       "font index out of range"},
      {"huge face count and index", with([](std::string& b) { putU32(b, 8, 0xFFFFFFFF); }),
       0xFFFFFFFE, "font index out of range"},
      {"face offset past the end", with([](std::string& b) { putU32(b, 12, 0xFFFFFFF8); }), 0,
       "bad font offset"},
      {"offset table one byte short", good.substr(0, 31), 0, "bad font offset"},
      {"directory longer than the file", with([](std::string& b) { putU16(b, 24, 0xFFFF); }), 0,
       "bad table directory"},
      {"table past the end", with([](std::string& b) { putU32(b, 32 + 12, 0x7FFF); }), 0,
       "bad table"},
      {"offset and length overflow 32 bits", with([](std::string& b) {
         putU32(b, 32 + 8, 0xFFFFFFFF);
         putU32(b, 32 + 12, 0xFFFFFFFF);
       }),
       0, "bad table"},
      {"one byte cut off the last table", good.substr(0, good.size() - 1), 0, "bad table"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(c.bytes, c.index), c.error) << c.name;
  }
}

// The version field is left as zeros and the count is 1, with the face at 16. Its offset table
// then ends exactly at byte 28, while a 27-byte file is one short.
TEST(ExtractTTC, OffsetTableFittingExactlyPasses) {
  // The face's offset table is the last 12 bytes of the file.
  std::string bytes = "ttcf";
  putU32(bytes, 8, 1);
  putU32(bytes, 12, 16);
  putU32(bytes, 16, 0x00010000);
  bytes.resize(28, '\0');
  EXPECT_EQ(extractTTC(bytes, 0).size(), 12u);
  EXPECT_EQ(errorOf(bytes.substr(0, 27), 0), "bad font offset");
}

TEST(ExtractTTC, LyingDirectoryCannotInflateTheOutput) {
  // Every entry names the whole file: copying them all would take
  // thousands of times its size.
  std::string bytes = collection({});
  const std::uint32_t tables = 4000;
  putU16(bytes, 24, tables);
  // A directory of 4000 entries followed by 4096 filler bytes. Each entry claims offset 0 and the
  // whole file's length, which lies inside the file, so the refusal cannot come from any single
  // entry's bounds.
  bytes.resize(32 + 16 * tables + 4096, 'x');
  for (std::uint32_t i = 0; i < tables; ++i) {
    putU32(bytes, 32 + 16 * i + 8, 0);
    putU32(bytes, 32 + 16 * i + 12, static_cast<std::uint32_t>(bytes.size()));
  }
  EXPECT_EQ(errorOf(bytes, 0), "bad table");
}

}  // namespace
}  // namespace folvane
