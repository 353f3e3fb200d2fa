#include "core/platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "core/error.h"

namespace folvane::platform {

void fillRandom(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("getrandom", "", errno);
    }
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace folvane::platform
