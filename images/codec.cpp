/*
 * Opens image files as owned FILE handles and allocates Rgba pixel buffers with calloc, so that
 * they pair with the free in Rgba::Free.
 */
#include "images/codec.h"

#include <cerrno>
#include <cstdlib>

#include "core/error.h"

namespace folvane::images {

File openForReading(const std::string& path) {
  // In glibc, "e" opens the file close-on-exec.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) throw systemError("open", path, errno);
  return File(file);
}

void Rgba::Free::operator()(std::uint8_t* pixels) const noexcept { std::free(pixels); }

void Rgba::allocate(std::uint32_t w, std::uint32_t h) {
  // calloc zeroes the buffer, which gives transparent black.
  auto* memory = static_cast<std::uint8_t*>(std::calloc(size_t{w} * h, 4));
  if (memory == nullptr) throw Error("out of memory");
  pixels.reset(memory);
  width = w;
  height = h;
}

}  // namespace folvane::images
