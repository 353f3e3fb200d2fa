/*
 * Opens a web address by running xdg-open on it, detached.
 */
#include "core/platform/shell.h"

#include "core/platform/process.h"

namespace folvane::platform {

bool openInBrowser(const std::string& url) { return spawnDetached({"xdg-open", url}); }

}  // namespace folvane::platform
