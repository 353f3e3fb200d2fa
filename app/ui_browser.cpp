// Until the program has its own window, the page opens in the default
// browser and the program serves until it is ended from outside.
#include <unistd.h>

#include "app/startup.h"
#include "core/platform/shell.h"

namespace folvane {

void serveForever() {
  for (;;) pause();
}

int runUI(const std::string& url) {
  platform::openInBrowser(url);
  serveForever();
}

}  // namespace folvane
