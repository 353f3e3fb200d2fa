#include "images/exif.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace folvane::images {
namespace {

// TIFF-structured EXIF data with one IFD holding `entries` (tag, type,
// count, value) in the given byte order.
std::vector<std::uint8_t> exif(bool little, std::vector<std::array<std::uint32_t, 4>> entries,
                               std::uint32_t ifdOffset = 8) {
  std::vector<std::uint8_t> out;
  auto u16 = [&](std::uint32_t v) {
    if (little) {
      out.push_back(v & 0xff), out.push_back(v >> 8 & 0xff);
    } else {
      out.push_back(v >> 8 & 0xff), out.push_back(v & 0xff);
    }
  };
  auto u32 = [&](std::uint32_t v) {
    if (little) {
      u16(v & 0xffff), u16(v >> 16);
    } else {
      u16(v >> 16), u16(v & 0xffff);
    }
  };
  out.push_back(little ? 'I' : 'M'), out.push_back(little ? 'I' : 'M');
  u16(42);
  u32(ifdOffset);
  u16(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [tag, type, count, value] : entries) {
    u16(tag), u16(type), u32(count);
    u16(value), u16(0);  // a SHORT sits in the first half of the value field
  }
  u32(0);
  return out;
}

TEST(ExifOrientation, ReadsTheTagInEitherByteOrderAndTreatsOddValuesAsUpright) {
  struct Case {
    std::vector<std::uint8_t> data;
    int expected;
  };
  std::vector<Case> cases = {
      {exif(true, {{0x0112, 3, 1, 6}}), 6},
      {exif(false, {{0x0110, 2, 4, 0}, {0x0112, 3, 1, 8}}), 8},
      {exif(true, {{0x0112, 3, 1, 0}}), 1},
      {exif(false, {{0x0112, 3, 1, 9}}), 1},
      {exif(true, {{0x0112, 4, 1, 6}}), 1},        // not a SHORT
      {exif(true, {{0x0100, 3, 1, 6}}), 1},        // another tag
      {exif(true, {{0x0112, 3, 1, 6}}, 4000), 1},  // IFD beyond the data
      {{'I', 'I', '*', 0}, 1},
      {{}, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(exifOrientation(cases[i].data.data(), cases[i].data.size()), cases[i].expected) << i;

  // An IFD that claims more entries than the data holds.
  std::vector<std::uint8_t> cut = exif(true, {{0x0100, 3, 1, 1}, {0x0112, 3, 1, 6}});
  cut.resize(cut.size() - 12);
  EXPECT_EQ(exifOrientation(cut.data(), cut.size()), 1);

  std::vector<std::uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<std::uint8_t> body = exif(false, {{0x0112, 3, 1, 3}});
  block.insert(block.end(), body.begin(), body.end());
  EXPECT_EQ(exifBlockOrientation(block.data(), block.size()), 3);
  EXPECT_EQ(exifBlockOrientation(body.data(), body.size()), 3);
}

}  // namespace
}  // namespace folvane::images
