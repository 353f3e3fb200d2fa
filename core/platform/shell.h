// Handing things to the desktop.
#pragma once

#include <string>

namespace folvane::platform {

// Opens a web address in the user's default browser, detached: output is
// discarded and the call doesn't wait. Returns false when nothing could be
// started.
bool openInBrowser(const std::string& url);

}  // namespace folvane::platform
