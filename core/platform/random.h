// The system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace folvane::platform {

// Fills `size` bytes; throws folvane::Error when the source fails.
void fillRandom(unsigned char* out, std::size_t size);

// `size` random bytes written as 2 * size lower-case hexadecimal digits.
std::string randomHex(std::size_t size);

}  // namespace folvane::platform
