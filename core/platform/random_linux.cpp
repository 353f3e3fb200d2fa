/*
 * Fills buffers from the kernel's getrandom source, and randomHex draws all its bytes through
 * fillRandom before writing each one as two hexadecimal digits.
 */
#include "core/platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "core/error.h"

namespace folvane::platform {

void fillRandom(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // getrandom may return fewer bytes than asked for, so the loop continues from `got` until all
    // are filled.
    ssize_t n = getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("getrandom", "", errno);
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string randomHex(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  fillRandom(bytes.data(), size);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (unsigned char byte : bytes) {
    // High nibble first: the byte 0x3c becomes "3c".
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

}  // namespace folvane::platform
