// Big-endian reads and writes for the font file headers; callers check bounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace folvane {

inline std::uint32_t readU16(std::string_view bytes, std::uint64_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8 |
         static_cast<unsigned char>(bytes[at + 1]);
}

inline std::uint32_t readU32(std::string_view bytes, std::uint64_t at) {
  return readU16(bytes, at) << 16 | readU16(bytes, at + 2);
}

inline void writeU32(std::string& bytes, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

}  // namespace folvane
