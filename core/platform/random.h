// The system's cryptographic random source.
#pragma once

#include <cstddef>

namespace folvane::platform {

// Fills `size` bytes; throws folvane::Error when the source fails.
void fillRandom(unsigned char* out, std::size_t size);

}  // namespace folvane::platform
